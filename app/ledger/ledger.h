#pragma once
// The ledger of the doctor's unfinished work, the agent's side: what a kept recording, a kept text or a
// run under way is made into as an item of the folder (core/storage/ledger.h), written at once where the
// work is kept (the failure cards and their queue, the pipeline of a stopped recording), and what the
// folder holds offered again at the next start and at each sign-in, for the account signed in, one item
// at a time, through the queue of held failures.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dictation/flow.h"
#include "app/ledger/entry.h"
#include "core/storage/ledger.h"
#include "shell/app.h"

namespace tavorin::ledger {

// What the card adds when what it keeps could not be written to disk.
inline constexpr std::string_view kFolderFull =
    "Dossier de sauvegarde plein : gardé en mémoire seulement, ne quittez pas l'agent.";
inline constexpr std::string_view kNotWritten =
    "Sauvegarde sur le disque impossible : gardé en mémoire seulement, ne quittez pas l'agent.";

// The card of a start that found the folder held by another agent of the same user (another login on
// the same home).
inline constexpr std::string_view kHeldElsewhere =
    "Un autre agent Tavorin est déjà ouvert pour cet utilisateur : son travail non terminé reste dans le "
    "sien. Ici, ce qui n'est pas terminé est gardé en mémoire seulement.";

// The card of files in the folder that are not taken for the doctor's work (another user's, a link, a
// damaged item, one past the folder's limits): how many, and why.
inline constexpr std::string_view kIgnored =
    "{} élément(s) ignoré(s) : {}. Laissés dans le dossier du travail non terminé, jamais offerts ni "
    "envoyés.";
// kIgnored for these files, the reasons in the order first met: « 2 élément(s) ignoré(s) : d'un autre
// utilisateur (1), lien (1). … ».
[[nodiscard]] std::string ignored_notice(const std::vector<Ignored>& ignored);

// At the start, before anything reads or writes the folder: the folder taken for the life of the
// process (the kernel lets it go at a crash or a kill). False when another agent of the user holds it:
// this run then reads, writes and removes nothing there (store() is none), its own unfinished work
// kept in memory only. Blocking.
[[nodiscard]] bool take_folder();

// The folder's limits; tests shrink them (and begin afresh: nothing ending). Any thread.
Limits limits();
void set_limits(Limits limits);
// The store of the agent's state folder now; none when that folder is unknown. Shared: a holder let go
// on a thread that outlives a test's limits still reaches a live store.
std::shared_ptr<Store> store();

// What a failure card keeps, its recording and its text, each written as an item of its own unless it
// is one already. When one could not be, the card's message says so (and agent.log why). Blocking.
void keep(HeldFailure& failure);
// A stopped recording on its way, written before it is sent: the hold of its item, or none (said in
// agent.log) when it could not be written.
[[nodiscard]] LedgerHold keep_recording(const KeptRecording& kept);
// A text on its way (an insertion under way): the hold of its item, or none.
[[nodiscard]] LedgerHold keep_text(const HeldFailure& failure);

// An item its owner names and writes again as it changes (a consultation's unconfirmed changes, under
// the consultation's id); true when it is on disk. Blocking.
[[nodiscard]] bool put_named(const std::string& id, json::Json record, std::string audio = {});
void remove_named(const std::string& id);
// The named items of that kind the folder holds, each read whole. Blocking.
std::vector<Item> named_of_kind(std::string_view kind);
// The account an item is kept for, by its record: the record's own, else its owner's; none for work
// made signed out.
[[nodiscard]] std::optional<std::string> account_of(const json::Json& record);
// The account signed in now, as owners name it (config::account_of); none when signed out.
[[nodiscard]] std::optional<std::string> account_now();
// The named items of that kind kept for `account`, by their records alone; none for no account.
// Blocking.
std::vector<Listed> named_for_account(std::string_view kind, const std::optional<std::string>& account);
// The audio of a named item listed, read now (inside its send, never for every item at every pass);
// none when the item has left the folder, no longer reads, or was written again since it was listed.
// Blocking.
[[nodiscard]] std::optional<std::string> named_audio(const Listed& item);
// A named item sent on a task of its own: `send` returns true once its last write is confirmed, and the
// item then leaves the folder; else it stays, for the next call. Never two sends of one item at once:
// false, and nothing done, while one runs (or when no task could start).
bool send_named(const std::string& id, std::function<bool()> send);

// At the start: what a kill left half written goes, files that are not items stay where they are (said
// once in agent.log, and counted on a card: kIgnored), and the items are offered as at a sign-in
// (offer_for_account). Blocking: reads the folder, so never on the UI thread (the start calls it on a
// task).
void offer_again(const shell::AppHandle& app);
// At the start and at each sign-in: every recording and text the folder holds for the account signed in
// now, or made signed out, offered one at a time through the queue of held failures; never one this
// run holds in memory already (a card, the queue, a run). Other accounts' items stay on disk, and so do
// recordings past the audio the offers may hold at once (Limits::offered_audio): offered, on a task, as
// each offered one is done with. Files found ignored since the start are counted on a card. Blocking:
// lists the folder by its records and reads the item of each card it offers.
void offer_for_account(const shell::AppHandle& app);
// From now on the agent ends: nothing leaves the folder any more, what it holds is for the next start.
void keep_all();
// Whether the agent's end has begun (keep_all).
[[nodiscard]] bool ending();
// Items in the folder now.
std::size_t held();

// --- a dictation's one item, rewritten at each step (app/record/dictation_record.h writes it)
// A new entry at `step`, counted as held, nothing on disk yet.
[[nodiscard]] LedgerHold new_entry(RecordStep step);
// The item of `item` rewritten whole as that recording or that text at `step` (the entry takes it); true
// when on disk, else said in agent.log and into `words` for a card. Blocking.
[[nodiscard]] bool write_recording(const LedgerEntry& item, const KeptRecording& kept, RecordStep step,
                                   std::optional<std::string_view>* words = nullptr);
[[nodiscard]] bool write_text(const LedgerEntry& item, const HeldFailure& text, RecordStep step,
                              std::optional<std::string_view>* words = nullptr);
// A report asked with no dictation of its own (the normal exam), about to be sent: the next start says
// it may be written already. Blocking.
[[nodiscard]] bool write_request(const LedgerEntry& item, const Mode& mode, const WorkOwner& owner);

// The card's text as the doctor edited it, written over the card's item: true when it is on disk.
// Blocking (app/ledger/edited_text.h calls it off the UI thread).
[[nodiscard]] bool rewrite_text(const LedgerEntry& item, const HeldFailure& card);

}  // namespace tavorin::ledger
