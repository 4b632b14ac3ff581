// Saving a consultation to the service and reading it back: the first save creates the report, later
// ones send only what changed; a reload merges the service's copy; the refresh loop does both for
// what needs it. Every exchange of one consultation holds its save lock; the state's lock is taken only
// for the short reads and writes around it.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <thread>

#include "app/agent/agent.h"
#include "app/consultation/consultation.h"
#include "app/consultation/take_store.h"
#include "app/dictation/flow.h"
#include "app/exam/exam.h"
#include "app/ledger/ledger.h"
#include "app/owner/gate.h"
#include "app/widget/widget.h"
#include "core/base/best_effort.h"
#include "core/base/log.h"
#include "core/base/tasks.h"
#include "core/service/report_ops.h"
#include "core/storage/config.h"

namespace tavorin::consultation {
namespace {

using json::Json;

// What one save sends, copied once it holds the save lock.
struct SaveSnapshot {
    std::string created_at;
    std::string title;
    std::vector<api::Note> notes;  // every note before the report exists, else the changed ones
    bool created = false;
    bool uncertain = false;  // an earlier first save got no answer
    std::vector<std::string> removed_ids;
};

struct SaveOutcome {
    std::expected<void, api::ApiError> sent;
    bool first = false;      // the report did not exist before
    bool uncertain = false;  // failed without an answer: the report may exist now
};

enum class Found { Present, Missing, Deleted };

// The listed consultation's save lock; none when it is not listed.
std::shared_ptr<tasks::FifoLock> save_lock(const Sync& sync, const std::string& id) {
    auto state = sync.state->lock();
    const Consultation* consultation = state->find(id);
    return consultation ? consultation->save_lock : nullptr;
}

// The same, only once the consultation is on the service: one not saved yet is never read back.
std::shared_ptr<tasks::FifoLock> reload_lock(const Sync& sync, const std::string& id) {
    auto state = sync.state->lock();
    const Consultation* consultation = state->find(id);
    return consultation && consultation->created ? consultation->save_lock : nullptr;
}

std::optional<SaveSnapshot> save_snapshot(const Sync& sync, const std::string& id) {
    auto state = sync.state->lock();
    const Consultation* c = state->find(id);
    if (!c) {
        return std::nullopt;
    }
    return SaveSnapshot{c->created_at,
                        c->title,
                        c->created ? map_saved_notes(c->notes, c->changed_ids) : c->notes,
                        c->created,
                        c->first_save_uncertain,
                        c->removed_ids};
}

bool apply_save_result(const Sync& sync, const std::string& id, const SaveOutcome& outcome,
                       const SaveSnapshot& sent) {
    auto state = sync.state->lock();
    Consultation* c = state->find(id);
    if (!c) {
        return false;
    }
    c->unsaved = !outcome.sent;
    if (!outcome.sent) {
        c->first_save_uncertain = !c->created && outcome.uncertain;
        return true;
    }
    c->created = true;
    c->first_save_uncertain = false;
    remove_listed_ids(c->removed_ids, sent.removed_ids);
    remove_listed_ids_matched(c->changed_ids, c->notes, sent.notes);
    return true;
}

// The report deleted on the service leaves the agent; the open one with its edit.
void forget_deleted(const Sync& sync, const std::string& id) {
    auto state = sync.state->lock();
    log::info(kTarget, "consultation supprimée dans Tavorin");
    remove_report(state->consultations, id);
    if (state->open == id) {
        state->open.reset();
        state->editing_note.reset();
    }
}

bool unsaved_changes(const Consultation& consultation) {
    return consultation.unsaved || !consultation.created || !consultation.changed_ids.empty() ||
           !consultation.removed_ids.empty();
}

constexpr std::string_view kChangesKind = "consultation";

std::string changes_item(const std::string& id) {
    return fmt::format("{}-{}", kChangesKind, id);
}

Json changes_record(const Consultation& c, const std::string& account) {
    Json notes = Json::array();
    for (const api::Note& note : c.notes) {
        notes.push_back(note.to_json());
    }
    return {{"kind", kChangesKind},
            {"account", account},
            {"id", c.id},
            {"title", c.title},
            {"createdAt", c.created_at},
            {"notes", std::move(notes)},
            {"changedIds", c.changed_ids},
            {"removedIds", c.removed_ids},
            {"created", c.created},
            {"firstSaveUncertain", c.first_save_uncertain}};
}

std::optional<Consultation> from_changes(const Json& record) {
    std::string id = json::string_or(record, "id");
    if (id.empty()) {
        return std::nullopt;
    }
    Consultation c = Consultation::create(id, json::string_or(record, "createdAt"));
    c.title = json::string_or(record, "title");
    if (const Json* notes = json::member(record, "notes"); notes && notes->is_array()) {
        for (const Json& entry : *notes) {
            if (std::optional<api::Note> note = api::Note::from_json(entry)) {
                c.notes.push_back(std::move(*note));
            }
        }
    }
    if (const Json* ids = json::member(record, "changedIds")) {
        c.changed_ids = json::string_list(*ids);
    }
    if (const Json* ids = json::member(record, "removedIds")) {
        c.removed_ids = json::string_list(*ids);
    }
    const Json* created = json::member(record, "created");
    c.created = created && created->is_boolean() && created->get<bool>();
    const Json* uncertain = json::member(record, "firstSaveUncertain");
    c.first_save_uncertain = uncertain && uncertain->is_boolean() && uncertain->get<bool>();
    c.unsaved = true;  // the refresh loop's next pass sends it
    return c;
}

}  // namespace

std::optional<std::string> kept_account(const Sync& sync) {
    return sync.account ? sync.account : config::account_of(config::load_sealed());
}

namespace {

// What the service has not confirmed of the consultation is on disk, for its account; once it has
// confirmed all, the item goes.
void keep_unconfirmed(const Sync& sync, const std::string& id) {
    std::optional<Consultation> copy;
    {
        auto state = sync.state->lock();
        if (const Consultation* c = state->find(id);
            c && unsaved_changes(*c) && (c->has_content() || !c->removed_ids.empty())) {
            copy = *c;
        }
    }
    if (!copy) {
        ledger::remove_named(changes_item(id));
        return;
    }
    if (std::optional<std::string> account = kept_account(sync)) {
        // Not on disk (said in agent.log): the send goes on from memory.
        best_effort(ledger::put_named(changes_item(id), changes_record(*copy, *account)));
    }
}

api::ApiError unreadable() {
    return api::ApiError{api::ApiError::Other{"getReport : rapport illisible"}};
}

// The "report" of a getReport reply. A reply without a report object is a failed read: merging or
// writing from it would wipe what the service holds.
std::expected<std::pair<Found, Json>, api::ApiError> read_report(const api::ApiClient& client,
                                                                 const std::string& id) {
    api::Result reply = api::call(client, "getReport", {{"reportId", id}}, api::timeouts::get_report);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    const Json* report = json::member(*reply, "report");
    if (!report || !report->is_object()) {
        return std::unexpected(unreadable());
    }
    const Json* deleted = json::member(*report, "deletedAt");
    return std::pair{deleted && !deleted->is_null() ? Found::Deleted : Found::Present, *report};
}

bool is_ambiguous(const api::ApiError& error) {
    return error.is<api::ApiError::Timeout>() || error.is<api::ApiError::Network>();
}

SaveOutcome create_report(const api::ReportWrite& to, const SaveSnapshot& snapshot) {
    Json items = Json::array();
    for (const api::Note& note : snapshot.notes) {
        items.push_back(note.to_json());
    }
    Json body{{"attachments", items}, {"createdAt", snapshot.created_at}, {"reportId", to.report_id()}};
    if (!snapshot.title.empty()) {
        body["title"] = snapshot.title;
    }
    api::Result sent = to.send("setReport", body, api::timeouts::set_report);
    if (!sent) {
        return {std::unexpected(sent.error()), true, is_ambiguous(sent.error())};
    }
    return {{}, true, false};
}

// After a first save that got no answer: the report is read first, so that a save which did land is
// completed (notes merged into what it holds, the title sent again) and not replaced by the notes alone.
SaveOutcome first_save_after_silence(const Sync& sync, const api::ReportWrite& to,
                                     const SaveSnapshot& snapshot) {
    const std::string& id = to.report_id();
    auto read = read_report(to.client(), id);
    if (!read) {
        const api::ApiError& error = read.error();
        if (error.status() == 404) {
            return create_report(to, snapshot);
        }
        return {std::unexpected(error), true, true};
    }
    auto& [found, report] = *read;
    if (found == Found::Deleted) {
        forget_deleted(sync, id);
        return {std::unexpected(api::ApiError{api::ApiError::Other{"rapport supprimé dans Tavorin"}}), true,
                false};
    }
    std::vector<Json> existing;
    if (const Json* items = json::member(report, "attachments"); items && items->is_array()) {
        existing.assign(items->begin(), items->end());
    }
    Json body{{"attachments", api::merge_note_attachments(existing, snapshot.notes, snapshot.removed_ids)},
              {"reportId", id}};
    if (!snapshot.removed_ids.empty()) {
        body["removedAttachmentIds"] = snapshot.removed_ids;
    }
    if (!snapshot.title.empty()) {
        body["title"] = snapshot.title;
    }
    api::Result sent = to.send("setReport", body, api::timeouts::set_report);
    if (!sent) {
        return {std::unexpected(sent.error()), true, true};
    }
    return {{}, true, false};
}

std::optional<api::ApiClient> client_with_timing(const Sync& sync) {
    std::optional<api::ApiClient> client = sync.client ? sync.client() : std::nullopt;
    if (client) {
        client->timing = timing.get().api;
    }
    return client;
}

// A client and the consultation's save lock, held; none when signed out, when the consultation is not
// listed (or, for a reload, not on the service yet) or when the lock did not come in time.
struct Exchange {
    api::ApiClient client;
    tasks::FifoLock::Guard guard;
};

using LockOf = std::shared_ptr<tasks::FifoLock> (*)(const Sync&, const std::string&);

std::optional<Exchange> begin_exchange(const Sync& sync, const std::string& id, LockOf lock_of,
                                       std::string_view what) {
    std::optional<api::ApiClient> client = client_with_timing(sync);
    if (!client) {
        return std::nullopt;
    }
    std::shared_ptr<tasks::FifoLock> lock = lock_of(sync, id);
    if (!lock) {
        return std::nullopt;
    }
    auto guard = lock->lock_for(timing.get().lock_wait);
    if (!guard) {
        log::warn(kTarget, "consultation : {} abandonné, verrou de la consultation toujours pris", what);
        return std::nullopt;
    }
    return Exchange{std::move(*client), std::move(*guard)};
}

}  // namespace

std::optional<api::ApiClient> client_of(const Sync& sync) {
    return client_with_timing(sync);
}

WorkOwner sync_owner(const Sync& sync, const api::ApiClient& client, std::optional<std::string> id) {
    return WorkOwner{.account = sync.account ? sync.account : client.account, .consultation = std::move(id)};
}

std::expected<api::ReportWrite, api::ApiError> write_to(const Sync& sync, const api::ApiClient& client,
                                                        const std::string& id) {
    return gate::report_write(sync_owner(sync, client, id), client, id);
}

Sync sync_of(const shell::AppHandle& app) {
    return Sync{&app.state<Agent>().consultation,
                [] { return api::ApiClient::if_configured(config::load()); },
                [app] { widget::refresh(app); }};
}

void save(const Sync& sync, const std::string& id) {
    std::optional<Exchange> exchange = begin_exchange(sync, id, save_lock, "enregistrement");
    if (!exchange) {
        return;
    }
    std::optional<SaveSnapshot> snapshot = save_snapshot(sync, id);
    if (!snapshot) {
        return;
    }
    keep_unconfirmed(sync, id);
    auto to = write_to(sync, exchange->client, id);
    SaveOutcome outcome;
    if (!to) {
        outcome = {std::unexpected(to.error()), !snapshot->created, false};
    } else if (!snapshot->created) {
        outcome = snapshot->uncertain ? first_save_after_silence(sync, *to, *snapshot)
                                      : create_report(*to, *snapshot);
    } else if (snapshot->notes.empty() && snapshot->removed_ids.empty()) {
        return;
    } else {
        outcome.sent = api::update_report_attachments(*to, snapshot->notes, snapshot->removed_ids);
    }
    if (!outcome.sent) {
        log::warn(kTarget, "consultation non enregistrée dans Tavorin : {}", outcome.sent.error().text());
    }
    bool listed = apply_save_result(sync, id, outcome, *snapshot);
    keep_unconfirmed(sync, id);
    sync.refresh();
    if (listed && outcome.sent && outcome.first) {
        // It waits for the save lock, so it runs once this save has let go of it.
        reload_later(sync, id);
    }
}

void reload(const Sync& sync, const std::string& id) {
    std::optional<Exchange> exchange = begin_exchange(sync, id, reload_lock, "relecture");
    if (!exchange) {
        return;
    }
    auto read = read_report(exchange->client, id);
    if (!read) {
        log::warn(kTarget, "consultation non relue depuis Tavorin : {}", read.error().text());
        return;
    }
    auto& [found, report] = *read;
    if (found == Found::Deleted) {
        forget_deleted(sync, id);
    } else {
        report["id"] = id;
        std::optional<api::ReportRecord> record = api::ReportRecord::from_json(report);
        auto state = sync.state->lock();
        if (Consultation* consultation = state->find(id); consultation && record) {
            consultation->merge_report(*record);
        }
    }
    sync.refresh();
}

void save_later(const Sync& sync, const std::string& id) {
    if (tasks::spawn([sync, id] { save(sync, id); }).valid()) {
        return;
    }
    // No thread for the save: the refresh loop's next pass sends what it would have.
    auto state = sync.state->lock();
    if (Consultation* consultation = state->find(id)) {
        consultation->unsaved = true;
    }
}

void reload_later(const Sync& sync, const std::string& id) {
    // Runs on by itself: the end drains it, a refused thread is logged.
    (void)tasks::spawn([sync, id] { reload(sync, id); });
}

void save_later(const shell::AppHandle& app, const std::string& id) {
    save_later(sync_of(app), id);
}

void reload_later(const shell::AppHandle& app, const std::string& id) {
    reload_later(sync_of(app), id);
}

Cycle plan_cycle(ConsultationState& state, std::uint32_t& processing_polls) {
    Cycle cycle;
    for (const Consultation& consultation : state.consultations) {
        // What a failed save left behind goes again from here (and from disk after a restart).
        if (consultation.unsaved || !consultation.created) {
            cycle.saves.push_back(consultation.id);
        }
    }
    const Consultation* open = state.open ? state.find(*state.open) : nullptr;
    if (state.editing_note) {
        // An edit whose item is gone would pause the loop for good.
        bool present = std::ranges::any_of(state.consultations, [&](const Consultation& c) {
            return std::ranges::any_of(
                list_entries(c), [&](const NoteView& entry) { return entry.id == *state.editing_note; });
        });
        if (!present) {
            state.editing_note.reset();
        }
    }
    bool processing = open && std::ranges::any_of(open->attachments, [](const api::Attachment& item) {
                          return item.status == "processing";
                      });
    // The short wait is bounded: a file the service never finishes reading is then polled as the rest.
    if (processing && processing_polls < timing.get().processing_polls) {
        ++processing_polls;
        cycle.next_wait = timing.get().processing;
    } else {
        if (!processing) {
            processing_polls = 0;
        }
        cycle.next_wait = timing.get().refresh;
    }
    if (open && !state.editing_note) {
        cycle.reload = open->id;
    }
    return cycle;
}

void run_refresh_loop(const Sync& sync, const std::function<bool(std::chrono::milliseconds)>& wait) {
    std::chrono::milliseconds next = timing.get().refresh;
    std::uint32_t processing_polls = 0;
    while (wait(next)) {
        Cycle cycle = plan_cycle(*sync.state->lock(), processing_polls);
        next = cycle.next_wait;
        for (const std::string& id : cycle.saves) {
            save(sync, id);
        }
        if (cycle.reload) {
            reload(sync, *cycle.reload);
        }
    }
}

void refresh_loop(shell::AppHandle app) {
    run_refresh_loop(sync_of(app), [app](std::chrono::milliseconds wait) {
        std::this_thread::sleep_for(wait);
        if (!app.running()) {
            return false;  // the loop lives as long as the UI loop
        }
        // The takes, recordings and files a store or an upload could not send go again with each pass.
        page_audio::send_kept_takes(app);
        flow::send_kept_uploads(app);
        send_kept_files(sync_of(app));
        return true;
    });
}

namespace {

// The consultations of accounts that left before they could be saved, by account; memory only.
Locked<std::map<std::string, std::vector<Consultation>>>& kept_for_accounts() {
    // Never destroyed: a closing task may still run while the process exits.
    static auto& kept = *new Locked<std::map<std::string, std::vector<Consultation>>>;
    return kept;
}

void keep_for(const std::string& account, std::vector<Consultation> consultations) {
    if (consultations.empty()) {
        return;
    }
    log::warn(kTarget,
              "consultation : {} non enregistrée(s), gardée(s) pour le compte jusqu'à sa reconnexion",
              consultations.size());
    auto kept = kept_for_accounts().lock();
    std::ranges::move(consultations, std::back_inserter((*kept)[account]));
}

}  // namespace

void close_account(const shell::AppHandle& app, std::optional<std::string> account,
                   std::function<std::optional<api::ApiClient>()> client) {
    if (!account) {
        return;  // no account signed in: no work of one to end
    }
    auto closed = std::make_shared<Locked<ConsultationState>>();
    {
        auto state = app.state<Agent>().consultation.lock();
        closed->lock()->consultations = std::move(state->consultations);
        *state = ConsultationState{};
    }
    widget::refresh(app);
    std::vector<std::string> ids;
    for (const Consultation& consultation : closed->lock()->consultations) {
        if (unsaved_changes(consultation)) {
            ids.push_back(consultation.id);
        }
    }
    if (ids.empty()) {
        return;
    }
    // The client's function holds the closed state: a reload a save starts still finds it.
    Sync sync{closed.get(), [closed, client = std::move(client)] { return client(); }, [] {}, account};
    auto saving = tasks::spawn([sync, ids, account = *account, closed] {
        for (const std::string& id : ids) {
            save(sync, id);
        }
        std::vector<Consultation> left;
        for (Consultation& consultation : closed->lock()->consultations) {
            if (unsaved_changes(consultation)) {
                left.push_back(std::move(consultation));
            }
        }
        keep_for(account, std::move(left));
    });
    if (!saving.valid()) {
        std::vector<Consultation> left;
        for (Consultation& consultation : closed->lock()->consultations) {
            if (unsaved_changes(consultation)) {
                left.push_back(std::move(consultation));
            }
        }
        keep_for(*account, std::move(left));
    }
}

void reopen_account(const shell::AppHandle& app, const std::string& account) {
    std::vector<Consultation> back;
    {
        auto kept = kept_for_accounts().lock();
        if (auto found = kept->find(account); found != kept->end()) {
            back = std::move(found->second);
            kept->erase(found);
        }
    }
    // And what an earlier run left of that account's changes on disk.
    for (Consultation& left : left_unconfirmed(account)) {
        if (std::ranges::none_of(back, [&](const Consultation& c) { return c.id == left.id; })) {
            back.push_back(std::move(left));
        }
    }
    if (back.empty()) {
        return;
    }
    {
        auto state = app.state<Agent>().consultation.lock();
        for (Consultation& consultation : back) {
            if (!state->find(consultation.id)) {
                consultation.unsaved = true;  // the loop's next pass sends it
                state->consultations.push_back(std::move(consultation));
            }
        }
    }
    widget::refresh(app);
}

std::vector<Consultation> left_unconfirmed(const std::string& account) {
    std::vector<Consultation> left;
    for (const ledger::Item& item : ledger::named_of_kind(kChangesKind)) {
        if (json::string_or(item.record, "account") != account) {
            continue;
        }
        if (std::optional<Consultation> consultation = from_changes(item.record)) {
            log::info(kTarget, "consultation : changements d'une session précédente, renvoyés");
            left.push_back(std::move(*consultation));
        }
    }
    return left;
}

std::size_t kept_for(const std::string& account) {
    auto kept = kept_for_accounts().lock();
    auto found = kept->find(account);
    return found == kept->end() ? 0 : found->second.size();
}

std::optional<ConsultationContext> current_context(const shell::AppHandle& app) {
    exam::ensure_consultation(app);
    std::optional<std::string> id = current_id(app);
    if (!id) {
        return std::nullopt;
    }
    return context_of(app, *id);
}

std::optional<ConsultationContext> context_of(const shell::AppHandle& app, const std::string& id) {
    Sync sync = sync_of(app);
    save(sync, id);
    auto state = sync.state->lock();
    const Consultation* consultation = state->find(id);
    if (!consultation) {
        return std::nullopt;
    }
    return ConsultationContext{consultation->id, consultation->created, consultation->notes};
}

}  // namespace tavorin::consultation
