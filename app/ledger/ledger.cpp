#include "app/ledger/ledger.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "app/agent/locked.h"
#include "app/owner/gate.h"
#include "core/base/log.h"
#include "core/base/tasks.h"
#include "core/base/wav.h"
#include "core/storage/config.h"
#include "core/storage/files.h"
#include "core/storage/folder_lock.h"
#include "core/storage/journal.h"

namespace tavorin {
namespace {

constexpr std::string_view kTarget = "tavorin_agent::ledger";

struct Wiring {
    std::mutex mutex;
    ledger::Limits limits;
    std::map<std::filesystem::path, std::shared_ptr<ledger::Store>> stores;
    std::atomic<bool> ending{false};
    // One agent a folder: the folders this process holds, for its whole life, and those another holds.
    std::map<std::filesystem::path, files::FolderLock> taken;
    std::set<std::filesystem::path> held_elsewhere;
    // The audio of each item offered again and still held in memory, by id (Limits::offered_audio); the
    // agent whose offers they are, to offer the next ones as these go.
    std::map<std::string, std::uint64_t> offered_audio;
    std::weak_ptr<shell::AppCore> offering_app;  // never a hold of its own: the agent's state goes with it
};

// The ids of the items held in memory by this run.
Locked<std::set<std::string>>& live_ids() {
    // Never destroyed, as the wiring.
    static auto& ids = *new Locked<std::set<std::string>>;
    return ids;
}

Wiring& wiring() {
    // Never destroyed: holds let go while the process exits still reach it.
    static Wiring& instance = *new Wiring;
    return instance;
}

// Whether another agent held the folder at this run's start.
bool folder_held_elsewhere() {
    std::optional<std::filesystem::path> dir = ledger::default_dir();
    std::lock_guard lock(wiring().mutex);
    return dir && wiring().held_elsewhere.contains(*dir);
}

}  // namespace

LedgerEntry::LedgerEntry(std::string id, std::optional<Offered> offered)
    : id_(std::move(id)), offered_(std::move(offered)) {
    live_ids().lock()->insert(id_);
}

std::chrono::system_clock::time_point LedgerEntry::placed_at(
    std::chrono::system_clock::time_point now) const {
    std::chrono::system_clock::rep first = 0;
    if (placed_at_.compare_exchange_strong(first, now.time_since_epoch().count())) {
        return now;
    }
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(first));
}

LedgerEntry::~LedgerEntry() {
    // Its file goes before it stops counting as held: an offer meanwhile never shows work done with.
    const bool done = !wiring().ending.load() && !kept_for_later_.load();
    if (done) {
        if (std::shared_ptr<ledger::Store> store = ledger::store()) {
            store->remove(id_);
        }
    }
    live_ids().lock()->erase(id_);
    // An offered recording done with leaves room for the next ones waiting on disk.
    std::shared_ptr<shell::AppCore> core;
    {
        std::lock_guard lock(wiring().mutex);
        if (wiring().offered_audio.erase(id_) > 0 && done) {
            core = wiring().offering_app.lock();
        }
    }
    if (core) {
        // A refused thread leaves them for the next sign-in or start.
        (void)tasks::spawn([app = shell::AppHandle(std::move(core))] {
            if (app.running()) {
                ledger::offer_for_account(app);
            }
        });
    }
}

}  // namespace tavorin

namespace tavorin::ledger {
namespace {

using json::Json;

Json optional_text(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

std::optional<std::string> text_of(const Json& record, std::string_view key) {
    const Json* value = json::member(record, key);
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

// The item's "destination", and back; none for an item that keeps none (an older run's).
Json place_record(const KeptPlace& place) {
    return {{"app", place.app},
            {"title", place.title},
            {"page", place.page ? Json(*place.page) : Json(nullptr)},
            {"at", place.at}};
}

std::optional<KeptPlace> place_from(const Json* record) {
    if (!record || !record->is_object()) {
        return std::nullopt;
    }
    KeptPlace place{.app = json::string_or(*record, "app"),
                    .title = json::string_or(*record, "title"),
                    .at = json::string_or(*record, "at")};
    if (const Json* page = json::member(*record, "page"); page && page->is_string()) {
        place.page = page->get<std::string>();
    }
    return place;
}

// Where the work of `owner` was going, for its item: as an earlier run wrote it for an item offered
// again, else its destination once fixed.
std::optional<KeptPlace> place_for(const WorkOwner& owner, const LedgerEntry* item) {
    if (item && item->offered()) {
        return item->offered()->place;
    }
    const auto now = std::chrono::system_clock::now();
    return place_of(owner.destination, item ? item->placed_at(now) : now);
}

Json owner_record(const WorkOwner& owner, const LedgerEntry* item) {
    // The destination itself is not kept, a window and a page of another run mean nothing in the next
    // one: only what the doctor saw of it, for the card to say.
    Json record = {{"account", optional_text(owner.account)},
                   {"consultation", optional_text(owner.consultation)},
                   {"label", owner.label}};
    if (std::optional<KeptPlace> place = place_for(owner, item)) {
        record["destination"] = place_record(*place);
    }
    return record;
}

// Against the exam shown now: a run that ended cannot tell its exams from the next run's, its
// consultation and account still name whose the work is.
WorkOwner owner_of(const Json* record, std::uint64_t exam_generation) {
    WorkOwner owner;
    owner.exam_generation = exam_generation;
    if (record && record->is_object()) {
        owner.account = text_of(*record, "account");
        owner.consultation = text_of(*record, "consultation");
        owner.label = text_of(*record, "label").value_or("");
    }
    return owner;
}

Json mode_record(const Mode& mode) {
    Json record = {{"id", mode.id()}};
    switch (mode.kind) {
        case Mode::Kind::Dictation:
            record["kind"] = "dictation";
            break;
        case Mode::Kind::RadiologyLive:
            record["kind"] = "radiology_live";
            break;
        case Mode::Kind::Template:
            record["kind"] = "template";
            break;
    }
    if (const auto& t = mode.report_template) {
        record["template"] = {{"id", t->id},
                              {"name", t->name},
                              {"prompt", t->prompt},
                              {"isDefault", t->is_default ? Json(*t->is_default) : Json(nullptr)},
                              {"example", optional_text(t->example)},
                              {"reportTypeKey", optional_text(t->report_type_key)}};
    }
    return record;
}

std::optional<Mode> mode_of(const Json* record) {
    if (!record || !record->is_object()) {
        return std::nullopt;
    }
    std::string kind = json::string_or(*record, "kind");
    if (kind == "dictation") {
        return Mode::dictation();
    }
    if (kind == "radiology_live") {
        return Mode::radiology_live();
    }
    const Json* t = json::member(*record, "template");
    if (kind != "template" || !t || !t->is_object() || !text_of(*t, "id")) {
        return std::nullopt;
    }
    ReportTemplate report_template;
    report_template.id = json::string_or(*t, "id");
    report_template.name = json::string_or(*t, "name");
    report_template.prompt = json::string_or(*t, "prompt");
    if (const Json* is_default = json::member(*t, "isDefault"); is_default && is_default->is_boolean()) {
        report_template.is_default = is_default->get<bool>();
    }
    report_template.example = text_of(*t, "example");
    report_template.report_type_key = text_of(*t, "reportTypeKey");
    return Mode::from_template(std::move(report_template));
}

constexpr std::pair<RecordStep, std::string_view> kSteps[] = {
    {RecordStep::Recording, "recording"},     {RecordStep::Stopped, "stopped"},
    {RecordStep::Transcribed, "transcribed"}, {RecordStep::Inserting, "inserting"},
    {RecordStep::Sending, "sending"},
};

std::string_view step_name(RecordStep step) {
    for (const auto& [known, name] : kSteps) {
        if (known == step) {
            return name;
        }
    }
    return "stopped";
}

// Items of earlier versions say no step: a recording was whole, a text not yet on its way.
RecordStep step_of(const Json& record, RecordStep otherwise) {
    std::string name = json::string_or(record, "step");
    for (const auto& [known, known_name] : kSteps) {
        if (known_name == name) {
            return known;
        }
    }
    return otherwise;
}

Item recording_item(const std::string& id, const KeptRecording& kept, RecordStep step = RecordStep::Stopped,
                    const LedgerEntry* item = nullptr) {
    Json record = {{"kind", "recording"},
                   {"step", step_name(step)},
                   {"reportId", kept.report_id},
                   {"take",
                    {{"id", kept.take.id},
                     {"createdAt", kept.take.created_at},
                     {"startedAt", kept.take.started_at},
                     {"durationMs", kept.take.duration_ms}}},
                   {"storagePath", optional_text(kept.storage_path)},
                   {"recordMs", kept.record_ms},
                   {"mode", mode_record(kept.mode)},
                   {"owner", owner_record(kept.owner, item)}};
    return Item{id, std::move(record), kept.wav};
}

Item text_item(const std::string& id, const HeldFailure& failure, RecordStep step = RecordStep::Transcribed,
               const LedgerEntry* item = nullptr) {
    Json record = {{"kind", "text"},
                   {"step", step_name(step)},
                   {"message", failure.message},
                   {"text", *failure.pending_text},
                   {"reportId", optional_text(failure.report_id)},
                   {"owner", failure.owner ? owner_record(*failure.owner, item) : Json(nullptr)}};
    if (const auto& payload = failure.payload) {
        record["payload"] = {{"text", payload->text},
                             {"html", optional_text(payload->html)},
                             {"browserHtml", optional_text(payload->browser_html)},
                             {"takeMarkdown", optional_text(payload->take_markdown)}};
    }
    if (const auto& kept = failure.kept) {
        // One card, one item: its text and its recording come back on one card, never on two that
        // would each do the dictation.
        Json recording = recording_item(id, *kept, RecordStep::Stopped, item).record;
        recording.erase("kind");
        recording.erase("step");
        record["recording"] = std::move(recording);
        return Item{id, std::move(record), kept->wav};
    }
    return Item{id, std::move(record), ""};
}

// A report asked of the service with no dictation of its own (the normal exam): only that it was asked,
// for whom, with which template.
Item request_item(const LedgerEntry& item, const Mode& mode, const WorkOwner& owner) {
    Json record = {{"kind", "request"},
                   {"step", step_name(RecordStep::Sending)},
                   {"mode", mode_record(mode)},
                   {"owner", owner_record(owner, &item)}};
    return Item{item.id(), std::move(record), ""};
}

// True when the item is on disk; else said in agent.log and into `words` for the card.
bool put(const Item& item, std::string_view what, std::optional<std::string_view>* words) {
    std::shared_ptr<Store> folder = store();
    if (!folder) {
        log::warn(kTarget, "{} kept in memory only: {}", what,
                  folder_held_elsewhere() ? "another agent holds the unfinished work folder"
                                          : "the agent's state folder is unknown");
        if (words) {
            *words = kNotWritten;
        }
        return false;
    }
    auto written = folder->put(item);
    if (!written) {
        bool full = written.error().why == Refused::Why::Full;
        log::warn(kTarget, "{} kept in memory only: {} ({})", what,
                  full ? "the unfinished work folder is full" : "not written", written.error().text);
        if (words) {
            *words = full ? kFolderFull : kNotWritten;
        }
        return false;
    }
    log::info(kTarget, "{} kept on disk: {}", what, item.id);
    return true;
}

// The item written, held by the work it keeps; none when it could not be.
LedgerHold write(const Item& item, std::string_view what, std::optional<std::string_view>* words) {
    // Counted as held before it is on disk: an offer at a sign-in meanwhile never shows it too.
    auto entry = std::make_shared<const LedgerEntry>(item.id);
    if (!put(item, what, words)) {
        entry->keep_for_later();  // nothing of it on disk to remove
        return nullptr;
    }
    return entry;
}

std::string with_words(std::string message, std::optional<std::string_view> words) {
    if (!words || message.find(*words) != std::string::npos) {
        return message;
    }
    return message.empty() ? std::string(*words) : fmt::format("{}\n{}", message, *words);
}

constexpr std::string_view kPartialKept =
    "Enregistrement partiel{} : l'agent s'est arrêté pendant la dictée. « Réessayer » envoie ce qui a été "
    "enregistré.";
constexpr std::string_view kMaybeSent =
    "Dictée{} peut-être déjà envoyée : l'agent s'est arrêté pendant la rédaction du rapport. Vérifiez le "
    "rapport avant « Réessayer ».";
constexpr std::string_view kMaybeWritten =
    "Examen normal{} peut-être déjà rédigé : vérifiez le rapport avant de le redemander.";
// The second {} says where the text was going, when its item says it.
constexpr std::string_view kMaybeInserted =
    "Texte{} peut-être déjà inséré{} : vérifiez le document. S'il n'y est pas : « Insérer » ou « Copier ».";
constexpr std::string_view kTextKept =
    "Texte{} gardé à la fermeture de l'agent{} : « Copier » ou « Insérer ».";

std::string belongs_to(const WorkOwner& owner) {
    return owner.label.empty() ? std::string() : fmt::format(" pour {}", owner.label);
}

// The recording a record describes, with its audio; none when the record lacks what a retry needs.
std::optional<KeptRecording> kept_of(const Json& record, std::string audio, std::uint64_t exam_generation) {
    std::optional<Mode> mode = mode_of(json::member(record, "mode"));
    const Json* take = json::member(record, "take");
    const Json* record_ms = json::member(record, "recordMs");
    if (!mode || audio.empty() || !take || !take->is_object() || !text_of(record, "reportId") || !record_ms ||
        !record_ms->is_number_unsigned()) {
        return std::nullopt;
    }
    KeptRecording kept;
    kept.wav = std::move(audio);
    kept.report_id = *text_of(record, "reportId");
    kept.take.id = json::string_or(*take, "id");
    kept.take.created_at = json::string_or(*take, "createdAt");
    kept.take.started_at = json::string_or(*take, "startedAt");
    if (const Json* duration = json::member(*take, "durationMs");
        duration && duration->is_number_unsigned()) {
        kept.take.duration_ms = duration->get<std::uint64_t>();
    }
    kept.storage_path = text_of(record, "storagePath");
    kept.record_ms = record_ms->get<std::uint64_t>();
    kept.mode = std::move(*mode);
    kept.owner = owner_of(json::member(record, "owner"), exam_generation);
    return kept;
}

std::optional<HeldFailure> recovered(Item item, std::uint64_t exam_generation) {
    const Json& record = item.record;
    std::string kind = json::string_or(record, "kind");
    const Json* owner = json::member(record, "owner");
    const std::optional<KeptPlace> place =
        owner && owner->is_object() ? place_from(json::member(*owner, "destination")) : std::nullopt;
    // Made only for an item offered: the file of one that cannot be stays in the folder.
    auto hold = [&](RecordStep step) {
        auto entry = std::make_shared<const LedgerEntry>(item.id, Offered{place, kind == "text"});
        entry->set_step(step);
        return entry;
    };
    if (kind == "recording") {
        const RecordStep step = step_of(record, RecordStep::Stopped);
        std::optional<KeptRecording> found = kept_of(record, std::move(item.audio), exam_generation);
        if (!found) {
            return std::nullopt;
        }
        KeptRecording kept = std::move(*found);
        kept.ledger = hold(step);
        std::string message = step == RecordStep::Sending ? fmt::format(kMaybeSent, belongs_to(kept.owner))
                              : json::member(record, "partial") && record["partial"] == true
                                  ? fmt::format(kPartialKept, belongs_to(kept.owner))
                                  : fmt::format("Dictée{} gardée à la fermeture de l'agent : « Réessayer ».",
                                                belongs_to(kept.owner));
        return HeldFailure{.message = std::move(message), .kept = std::move(kept)};
    }
    if (kind == "request") {
        // Nothing to send again by itself: the card says it may be done, and holds the item until the
        // doctor is done with it.
        return HeldFailure{
            .message = fmt::format(kMaybeWritten,
                                   belongs_to(owner_of(json::member(record, "owner"), exam_generation))),
            .text_ledger = hold(RecordStep::Sending)};
    }
    if (kind == "text") {
        std::optional<std::string> text = text_of(record, "text");
        if (!text) {
            return std::nullopt;
        }
        HeldFailure failure;
        if (owner && owner->is_object()) {
            failure.owner = owner_of(owner, exam_generation);
        }
        const RecordStep step = step_of(record, RecordStep::Transcribed);
        failure.message =
            fmt::format(fmt::runtime(step == RecordStep::Inserting ? kMaybeInserted : kTextKept),
                        failure.owner ? belongs_to(*failure.owner) : std::string(),
                        place ? dictated_in(*place, std::chrono::system_clock::now()) : std::string());
        failure.pending_text = std::move(text);
        failure.report_id = text_of(record, "reportId");
        if (const Json* payload = json::member(record, "payload"); payload && payload->is_object()) {
            failure.payload =
                desktop::InsertPayload{json::string_or(*payload, "text"), text_of(*payload, "html"),
                                       text_of(*payload, "browserHtml"), text_of(*payload, "takeMarkdown")};
        }
        failure.text_ledger = hold(step);
        if (const Json* recording = json::member(record, "recording"); recording && recording->is_object()) {
            failure.kept = kept_of(*recording, std::move(item.audio), exam_generation);
            if (failure.kept) {
                failure.kept->ledger = failure.text_ledger;  // the one item both keep
            }
        }
        return failure;
    }
    return std::nullopt;
}

}  // namespace

Limits limits() {
    std::lock_guard lock(wiring().mutex);
    return wiring().limits;
}

void set_limits(Limits limits) {
    std::lock_guard lock(wiring().mutex);
    wiring().limits = limits;
    wiring().stores.clear();
    // A fresh wiring: the tests build one agent after another in one process.
    wiring().ending.store(false);
    wiring().offered_audio.clear();
    wiring().offering_app.reset();
}

std::shared_ptr<Store> store() {
    std::optional<std::filesystem::path> dir = default_dir();
    if (!dir) {
        return nullptr;
    }
    std::lock_guard lock(wiring().mutex);
    if (wiring().held_elsewhere.contains(*dir)) {
        return nullptr;  // another agent's: nothing read, written or removed there
    }
    auto& found = wiring().stores[*dir];
    if (!found) {
        found = std::make_shared<Store>(*dir, wiring().limits);
    }
    return found;
}

bool take_folder() {
    std::optional<std::filesystem::path> dir = default_dir();
    if (!dir) {
        return true;  // no folder to share: nothing is written anyway
    }
    std::lock_guard lock(wiring().mutex);
    if (wiring().held_elsewhere.contains(*dir)) {
        return false;
    }
    if (wiring().taken.contains(*dir)) {
        return true;  // this process holds it already
    }
    auto taken = files::FolderLock::take(*dir);
    if (taken) {
        wiring().taken.emplace(*dir, std::move(*taken));
        return true;
    }
    if (files::is_held_elsewhere(taken.error())) {
        log::warn(kTarget,
                  "unfinished work: another agent of this user holds the folder, this one leaves "
                  "it alone and keeps its own unfinished work in memory only");
        wiring().held_elsewhere.insert(*dir);
        return false;
    }
    // Unlocked, the folder still keeps this run's work: better than none at all.
    log::warn(kTarget,
              "unfinished work: the folder's lock could not be taken ({}), the folder is used unlocked",
              taken.error().message());
    return true;
}

void keep(HeldFailure& failure) {
    std::optional<std::string_view> words;
    if (failure.kept && !failure.kept->ledger && failure.pending_text && !failure.text_ledger) {
        failure.text_ledger = write(text_item(new_item_id(), failure), "kept text", &words);
        failure.kept->ledger = failure.text_ledger;
    }
    if (failure.kept && !failure.kept->ledger) {
        failure.kept->ledger = write(recording_item(new_item_id(), *failure.kept), "recording", &words);
    }
    if (failure.pending_text && !failure.text_ledger) {
        failure.text_ledger = write(text_item(new_item_id(), failure), "kept text", &words);
    }
    failure.message = with_words(std::move(failure.message), words);
}

LedgerHold keep_recording(const KeptRecording& kept) {
    if (kept.ledger) {
        return kept.ledger;
    }
    return write(recording_item(new_item_id(), kept), "recording", nullptr);
}

LedgerHold keep_text(const HeldFailure& failure) {
    if (failure.text_ledger || !failure.pending_text) {
        return failure.text_ledger;
    }
    return write(text_item(new_item_id(), failure), "text", nullptr);
}

bool put_named(const std::string& id, json::Json record, std::string audio) {
    std::string kind = json::string_or(record, "kind");
    return put(Item{id, std::move(record), std::move(audio)}, kind, nullptr);
}

void remove_named(const std::string& id) {
    if (std::shared_ptr<Store> folder = store(); folder && !ending()) {
        folder->remove(id);
    }
}

std::optional<std::string> account_of(const Json& record) {
    if (std::optional<std::string> account = text_of(record, "account")) {
        return account;
    }
    const Json* owner = json::member(record, "owner");
    return owner && owner->is_object() ? text_of(*owner, "account") : std::nullopt;
}

std::optional<std::string> account_now() {
    return config::account_of(config::load_sealed());
}

namespace {

// The files of the folder found ignored in this run, each said once in agent.log and once on the widget.
struct SaidIgnored {
    std::set<std::string> logged;
    std::set<std::string> shown;
};

Locked<SaidIgnored>& said_ignored() {
    static auto& said = *new Locked<SaidIgnored>;  // never destroyed, as the wiring
    return said;
}

std::string key_of(const Ignored& ignored) {
    return fmt::format("{}|{}|{}", ignored.path.string(), ignored.why.category().name(), ignored.why.value());
}

// Each file not said yet, said in agent.log: by its name alone, which an item's id is.
void log_ignored(const std::vector<Ignored>& ignored) {
    auto said = said_ignored().lock();
    for (const Ignored& file : ignored) {
        if (said->logged.insert(key_of(file)).second) {
            log::warn(kTarget, "unfinished work: {} ignored, left where it is: {}",
                      file.path.filename().string(), file.why.message());
        }
    }
}

// What was not shown on the widget yet, counted on a card; logged first.
void show_ignored(const shell::AppHandle& app, const std::vector<Ignored>& ignored) {
    log_ignored(ignored);
    std::vector<Ignored> fresh;
    {
        auto said = said_ignored().lock();
        for (const Ignored& file : ignored) {
            if (said->shown.insert(key_of(file)).second) {
                fresh.push_back(file);
            }
        }
    }
    if (!fresh.empty()) {
        log::warn(kTarget, "unfinished work: {} file(s) ignored, said on the widget", fresh.size());
        // First in line, before the cards of the items offered after it: a card of work would take the
        // place of a card that only says something.
        flow::hold_for_later(app, HeldFailure{.message = ignored_notice(fresh)});
    }
}

std::string_view ignored_word(const std::error_code& why) {
    if (why == files::Refusal::other_owner) {
        return "d'un autre utilisateur";
    }
    if (why == files::Refusal::open_to_others) {
        return "modifiable par d'autres";
    }
    if (why == files::Refusal::symbolic_link) {
        return "lien";
    }
    if (why == files::Refusal::not_a_file) {
        return "pas un fichier";
    }
    if (why == files::Refusal::too_large) {
        return "trop grand";
    }
    if (why == Damage::past_limits) {
        return "au-delà des limites du dossier";
    }
    if (why.category() == damage_category()) {
        return "abîmé";
    }
    return "illisible";
}

std::vector<Listed> listed_of_kind(std::string_view kind) {
    std::vector<Listed> found;
    if (std::shared_ptr<Store> folder = store()) {
        Store::Listing listing = folder->list();
        log_ignored(listing.ignored);
        for (Listed& item : listing.items) {
            if (json::string_or(item.record, "kind") == kind) {
                found.push_back(std::move(item));
            }
        }
    }
    return found;
}

}  // namespace

std::vector<Listed> named_for_account(std::string_view kind, const std::optional<std::string>& account) {
    std::vector<Listed> found;
    if (!account) {
        return found;
    }
    for (Listed& item : listed_of_kind(kind)) {
        if (account_of(item.record) == account) {
            found.push_back(std::move(item));
        }
    }
    return found;
}

std::vector<Item> named_of_kind(std::string_view kind) {
    std::vector<Item> found;
    if (std::shared_ptr<Store> folder = store()) {
        for (const Listed& listed : listed_of_kind(kind)) {
            if (std::optional<Item> item = folder->read(listed.id)) {
                found.push_back(std::move(*item));
            }
        }
    }
    return found;
}

std::optional<std::string> named_audio(const Listed& item) {
    std::shared_ptr<Store> folder = store();
    std::optional<Item> read = folder ? folder->read(item.id) : std::nullopt;
    if (!read || read->record != item.record) {
        return std::nullopt;
    }
    return std::move(read->audio);
}

namespace {

Locked<std::set<std::string>>& in_flight() {
    static auto& ids = *new Locked<std::set<std::string>>;
    return ids;
}

}  // namespace

bool send_named(const std::string& id, std::function<bool()> send) {
    if (!in_flight().lock()->insert(id).second) {
        return false;
    }
    auto task = tasks::spawn([id, send = std::move(send)] {
        if (send()) {
            remove_named(id);
        }
        in_flight().lock()->erase(id);
    });
    if (!task.valid()) {
        in_flight().lock()->erase(id);
        return false;
    }
    return true;
}

namespace {

// Held from the folder's read to the last offer: two sign-ins in a row never both offer an item.
std::mutex& offering() {
    static std::mutex& mutex = *new std::mutex;
    return mutex;
}

// A recording cut while it was recorded (a crash, a kill): what its journal holds becomes the item's
// audio, marked partial, and the journal goes; false when nothing was recorded (the item goes too) or
// the item could not be written (both stay for the next start).
bool settle_cut_recording(Store& folder, Item& item) {
    std::optional<std::string> pcm =
        read_journal(folder.dir(), item.id, std::min(folder.limits().item_bytes, folder.limits().bytes));
    if (!pcm || pcm->size() < 2) {
        log::info(kTarget, "unfinished work: recording {} cut before any audio, removed", item.id);
        folder.remove(item.id);
        return false;
    }
    item.audio = wav::from_pcm16(*pcm);
    item.record["step"] = step_name(RecordStep::Stopped);
    item.record["partial"] = true;
    const std::uint64_t record_ms = pcm->size() / 2 * 1000 / wav::kRecordingRate;
    item.record["recordMs"] = record_ms;
    if (const Json* take = json::member(item.record, "take"); take && take->is_object()) {
        item.record["take"]["durationMs"] = record_ms;
    }
    if (auto written = folder.put(item); !written) {
        log::warn(kTarget, "unfinished work: recording {} cut while recorded, not rewritten ({})", item.id,
                  written.error().text);
        return false;
    }
    remove_journal(folder.dir(), item.id);
    return true;
}

// Whether the audio of `listed` fits beside that of the items offered and still held: always, for an
// item without audio or when none is held.
bool audio_fits(const Listed& listed) {
    if (listed.audio_bytes == 0) {
        return true;
    }
    std::lock_guard lock(wiring().mutex);
    std::uint64_t held = 0;
    for (const auto& [id, bytes] : wiring().offered_audio) {
        held += bytes;
    }
    return held == 0 || held + listed.audio_bytes <= wiring().limits.offered_audio;
}

// The folder's recordings and texts for the account signed in now, or made signed out, each not held in
// memory already, offered one at a time: each read whole only then, as long as the audio offered fits.
// Under `offering`.
void offer_items(const shell::AppHandle& app, Store& folder, const std::vector<Listed>& items) {
    const std::optional<std::string> account = account_now();
    const std::uint64_t exam_generation = gate::owner_now(app).exam_generation;
    {
        std::lock_guard lock(wiring().mutex);
        wiring().offering_app = app.core();
    }
    std::size_t offered = 0;
    std::size_t waiting = 0;
    for (const Listed& listed : items) {
        if (std::string kind = json::string_or(listed.record, "kind");
            kind != "recording" && kind != "text" && kind != "request") {
            continue;  // its owner takes it back (a consultation's changes: the refresh loop)
        }
        // Another account's work waits on disk for it; one made signed out goes to whoever signs in.
        if (std::optional<std::string> own = account_of(listed.record); own && own != account) {
            continue;
        }
        if (live_ids().lock()->contains(listed.id)) {
            continue;  // held in memory already: on a card, in the queue, in a run
        }
        if (!audio_fits(listed)) {
            ++waiting;  // offered once those offered before are done with
            continue;
        }
        // Read whole only now: an item done with since the folder was listed has left it.
        std::optional<Item> item = folder.read(listed.id);
        if (!item || item->record != listed.record) {
            log::info(kTarget, "unfinished work: item {} changed or left the folder since it was listed",
                      listed.id);
            continue;
        }
        if (json::string_or(item->record, "kind") == "recording") {
            if (step_of(item->record, RecordStep::Stopped) != RecordStep::Recording) {
                // Whole in the item: a journal left by a kill right after the stop is that audio again.
                remove_journal(folder.dir(), item->id);
            } else if (!settle_cut_recording(folder, *item)) {
                continue;
            }
        }
        const std::uint64_t audio_bytes = item->audio.size();
        std::optional<HeldFailure> failure = recovered(std::move(*item), exam_generation);
        if (!failure) {
            log::warn(kTarget, "unfinished work: item {} cannot be offered, left in the folder", listed.id);
            continue;
        }
        if (audio_bytes > 0) {
            std::lock_guard lock(wiring().mutex);
            wiring().offered_audio[listed.id] = audio_bytes;
        }
        log::info(kTarget, "unfinished work offered again: {} {}", json::string_or(listed.record, "kind"),
                  listed.id);
        (void)flow::hold_failure(app, std::move(*failure));  // shown now or when the widget is free
        ++offered;
    }
    if (offered > 0) {
        log::info(kTarget, "unfinished work: {} item(s) offered again", offered);
    }
    if (waiting > 0) {
        log::info(kTarget, "unfinished work: {} recording(s) wait on disk until those offered are done with",
                  waiting);
    }
}

}  // namespace

void offer_again(const shell::AppHandle& app) {
    std::shared_ptr<Store> folder = store();
    if (!folder) {
        return;
    }
    folder->remove_torn();
    std::lock_guard lock(offering());
    // One listing of the folder serves both.
    Store::Listing listed = folder->list();
    show_ignored(app, listed.ignored);
    offer_items(app, *folder, listed.items);
}

void offer_for_account(const shell::AppHandle& app) {
    if (std::shared_ptr<Store> folder = store()) {
        std::lock_guard lock(offering());
        Store::Listing listed = folder->list();
        show_ignored(app, listed.ignored);
        offer_items(app, *folder, listed.items);
    }
}

std::string ignored_notice(const std::vector<Ignored>& ignored) {
    std::vector<std::pair<std::string_view, std::size_t>> counts;  // in the order first met
    for (const Ignored& file : ignored) {
        std::string_view word = ignored_word(file.why);
        auto found = std::ranges::find(counts, word, &std::pair<std::string_view, std::size_t>::first);
        if (found == counts.end()) {
            counts.emplace_back(word, 1);
        } else {
            ++found->second;
        }
    }
    std::string reasons;
    for (const auto& [word, count] : counts) {
        reasons += fmt::format("{}{} ({})", reasons.empty() ? "" : ", ", word, count);
    }
    return fmt::format(fmt::runtime(kIgnored), ignored.size(), reasons);
}

void keep_all() {
    wiring().ending.store(true);
}

bool ending() {
    return wiring().ending.load();
}

std::size_t held() {
    std::shared_ptr<Store> folder = store();
    return folder ? folder->count() : 0;
}

// The item keeps its id and takes the card as it is now.
bool rewrite_text(const LedgerEntry& item, const HeldFailure& card) {
    return card.pending_text && put(text_item(item.id(), card, item.step(), &item), "edited text", nullptr);
}

LedgerHold new_entry(RecordStep step) {
    auto entry = std::make_shared<const LedgerEntry>(new_item_id());
    entry->set_step(step);
    return entry;
}

bool write_recording(const LedgerEntry& item, const KeptRecording& kept, RecordStep step,
                     std::optional<std::string_view>* words) {
    item.set_step(step);
    return put(recording_item(item.id(), kept, step, &item),
               step == RecordStep::Recording ? "recording under way" : "recording", words);
}

bool write_request(const LedgerEntry& item, const Mode& mode, const WorkOwner& owner) {
    item.set_step(RecordStep::Sending);
    return put(request_item(item, mode, owner), "report asked", nullptr);
}

bool write_text(const LedgerEntry& item, const HeldFailure& text, RecordStep step,
                std::optional<std::string_view>* words) {
    item.set_step(step);
    return text.pending_text && put(text_item(item.id(), text, step, &item), "text", words);
}

}  // namespace tavorin::ledger
