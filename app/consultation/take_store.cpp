// Every take store runs under one lock, so the takes of a page or a consultation land in one report in
// the order they were dictated.
#include "app/consultation/take_store.h"

#include <chrono>

#include "app/agent/agent.h"
#include "app/agent/platform.h"
#include "app/consultation/consultation.h"
#include "app/consultation/page_audio.h"
#include "app/dictation/flow.h"
#include "app/exam/exam.h"
#include "app/ledger/ledger.h"
#include "app/owner/gate.h"
#include "core/base/best_effort.h"
#include "core/base/ids.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/service/records.h"
#include "core/service/report_ops.h"
#include "core/storage/config.h"

namespace tavorin::page_audio {

namespace {

std::string appended(std::string_view base, std::string_view text) {
    std::string_view kept = text::trim_end(base);
    if (kept.empty()) {
        return std::string(text);
    }
    return fmt::format("{}\n{}", kept, text);
}

api::ApiError report_busy() {
    return api::ApiError{api::ApiError::Other{std::string(flow::kReportBusy)}};
}

// The take's page is its exam's: announced with that address for the exam still shown since the take.
bool is_exam_page(const shell::AppHandle& app, const WorkOwner& owner) {
    OpenExam& open = app.state<OpenExam>();
    std::lock_guard lock(open.mutex);
    return app.state<ExamEvents>().generation.load() == owner.exam_generation && open.exam &&
           open.exam->page_url == owner.destination.page_url;
}

// Only the take's own consultation and page: the doctor may be on another patient by now. False when
// it is still owed: not stored, to be sent again.
bool save_take(const shell::AppHandle& app, const api::ApiClient& client, const Take& take,
               const WorkOwner& owner, const TakePage& page) {
    const std::optional<std::string>& id = owner.consultation;
    if (!id && !take.wav) {
        return true;
    }
    // The client is the account signed in now: another's never receives this take.
    if (!gate::same_account(owner)) {
        log::warn(log_target, "radiologie en direct : prise non enregistrée, le compte Tavorin a changé");
        return false;
    }
    if (id) {
        consultation::save(consultation::sync_of(app), *id);
    }
    auto stored = take_reports().store(
        owner, client, take, page,
        [&app](const std::string& report_id) { return flow::report_turn(app, report_id); },
        [&](const std::string& report_id, const std::string& url) {
            return gate::link_page(app, owner, client, report_id, url, gate::LinkOf::Take);
        });
    if (!stored) {
        log::warn(
            log_target,
            "radiologie en direct : prise non enregistrée dans Tavorin ({}), gardée pour un nouvel envoi",
            stored.error());
        return false;
    }
    if (id) {
        consultation::report_written(app, *id);
    }
    return true;
}

constexpr std::string_view kTakeKind = "take";

json::Json take_record(const Take& take, const WorkOwner& owner, const TakePage& page) {
    auto text_or_null = [](const std::optional<std::string>& value) {
        return value ? json::Json(*value) : json::Json(nullptr);
    };
    return {{"kind", kTakeKind},
            {"text", take.text},
            {"language", take.language},
            {"durationMs", take.duration_ms},
            {"owner",
             {{"account", text_or_null(owner.account)},
              {"consultation", text_or_null(owner.consultation)},
              {"label", owner.label}}},
            {"page", {{"url", text_or_null(page.url)}, {"namesPatient", page.names_patient}}}};
}

std::optional<std::string> text_of(const json::Json& record, std::string_view key) {
    const json::Json* value = json::member(record, key);
    return value && value->is_string() ? std::optional(value->get<std::string>()) : std::nullopt;
}

// One take's send on a task: its item leaves the ledger once it is stored. A take kept with its
// recording on disk (`kept`) has it read there only for the send.
void send_take(const shell::AppHandle& app, const std::string& item, Take take, WorkOwner owner,
               TakePage page, std::optional<ledger::Listed> kept = std::nullopt) {
    auto under_way = std::make_shared<flow::TakeUnderWay>(app);
    ledger::send_named(item, [app, take = std::move(take), owner = std::move(owner), page = std::move(page),
                              kept = std::move(kept), under_way]() mutable {
        if (kept) {
            take.wav = ledger::named_audio(*kept);
            if (!take.wav) {
                return false;
            }
        }
        // The settings may wait on the Secret Service: never on the caller's thread.
        std::optional<api::ApiClient> client = client_now();
        return client && save_take(app, *client, take, owner, page);
    });
}

}  // namespace

namespace {

// The owner of the report the registry keeps for a take's key: its consultation's, or the one made for
// its takes once that was deleted, which continues it.
WorkOwner continued(const WorkOwner& owner, const std::string& report_id) {
    WorkOwner continuing = owner;
    if (continuing.consultation) {
        continuing.consultation = report_id;
    }
    return continuing;
}

}  // namespace

TakeRegistry& take_reports() {
    static TakeRegistry registry;
    return registry;
}

std::optional<TakeReport> TakeRegistry::entry(const std::string& key) {
    std::lock_guard held(entries_mutex_);
    auto found = entries_.find(key);
    return found == entries_.end() ? std::nullopt : std::optional(found->second);
}

void TakeRegistry::forget_all() {
    std::lock_guard held(entries_mutex_);
    entries_.clear();
}

std::expected<void, api::ApiError> TakeRegistry::write_text(const WorkOwner& owner,
                                                            const api::ApiClient& client,
                                                            const std::optional<std::string>& key,
                                                            const Take& take, const ReportTurn& turn,
                                                            std::string& report_id) {
    const std::optional<std::string>& consultation_id = owner.consultation;
    if (std::optional<TakeReport> known = key ? entry(*key) : std::nullopt) {
        report_id = known->report_id;
        if (take.id && known->takes.contains(*take.id)) {
            return {};  // its text went in at an earlier send
        }
        // A report generated or rewritten by the dictation flow lands between our read and our write
        // only if we do not hold its lock.
        std::optional<tasks::FifoLock::Guard> held_report = turn(report_id);
        if (!held_report) {
            return std::unexpected(report_busy());
        }
        // The report may have changed on the service since our last write (a report generated into the
        // consultation, an edit in the web app): append to what it holds now, not to our copy.
        auto current = api::read_report_content(client, report_id);
        if (!current) {
            return std::unexpected(current.error());
        }
        if (current->kind == api::ReportText::Kind::Gone) {
            // Nothing is written into a deleted report: this take, and the next ones of the key, go into a
            // new report of their own.
            return new_report(owner, client, key, take, report_id);
        }
        auto to = gate::report_write(continued(owner, report_id), client, report_id);
        if (!to) {
            return std::unexpected(to.error());
        }
        std::string_view service = text::trim_end(current->text);
        // Our copy continues what the service holds when an earlier write of ours failed: keep those takes.
        std::string_view base = !service.empty() && known->content.starts_with(service)
                                    ? std::string_view(known->content)
                                    : service;
        std::string content = appended(base, take.text);
        {
            std::lock_guard held(entries_mutex_);
            entries_[*key].content = content;
        }
        auto written = api::set_report_content(*to, content);
        if (written && take.id) {
            std::lock_guard held(entries_mutex_);
            entries_[*key].takes.insert(*take.id);
        }
        return written;
    }
    if (consultation_id) {
        report_id = *consultation_id;
        std::optional<tasks::FifoLock::Guard> held_report = turn(report_id);
        if (!held_report) {
            return std::unexpected(report_busy());
        }
        // A deleted report or one without a text is an empty base.
        auto current = api::read_report_content(client, report_id);
        if (!current) {
            return std::unexpected(current.error());
        }
        std::string content = appended(current->text, take.text);
        auto to = gate::report_write(owner, client, report_id);
        if (!to) {
            return std::unexpected(to.error());
        }
        if (auto written = api::set_report_content(*to, content); !written) {
            return written;
        }
        std::lock_guard held(entries_mutex_);
        entries_[*key] = TakeReport{report_id, std::move(content)};
        if (take.id) {
            entries_[*key].takes.insert(*take.id);
        }
        return {};
    }
    return new_report(owner, client, key, take, report_id);
}

std::expected<void, api::ApiError> TakeRegistry::new_report(const WorkOwner& owner,
                                                            const api::ApiClient& client,
                                                            const std::optional<std::string>& key,
                                                            const Take& take, std::string& report_id) {
    auto to = gate::new_report_write(owner, client);
    if (!to) {
        return std::unexpected(to.error());
    }
    report_id = to->report_id();
    if (auto created = api::save_new_report(*to, kTakeReportTitle, take.text, std::nullopt); !created) {
        if (key) {
            std::lock_guard held(entries_mutex_);
            entries_.erase(*key);
        }
        return created;
    }
    if (key) {
        std::lock_guard held(entries_mutex_);
        entries_[*key] = TakeReport{report_id, take.text};
        if (take.id) {
            entries_[*key].takes.insert(*take.id);
        }
    }
    return {};
}

std::expected<void, api::ApiError> TakeRegistry::store(const WorkOwner& owner, const api::ApiClient& client,
                                                       const Take& take, const TakePage& page,
                                                       const ReportTurn& turn, const PageLink& link) {
    const std::optional<std::string>& consultation_id = owner.consultation;
    if (!consultation_id && (!take.wav || !page.url)) {
        return {};
    }
    // Without a consultation, an address that does not name one patient keys nothing: every take of
    // such a page gets a report of its own.
    std::optional<std::string> key;
    if (consultation_id) {
        key = "report:" + *consultation_id;
    } else if (page.names_patient) {
        key = *page.url;
    }
    auto guard = lock_.lock_for(timing.get().store_turn);
    if (!guard) {
        return std::unexpected(api::ApiError{api::ApiError::Other{"enregistrement précédent trop long"}});
    }
    std::string report_id;
    if (auto written = write_text(owner, client, key, take, turn, report_id); !written) {
        return written;
    }
    if (page.url) {
        if (auto linked = link(report_id, *page.url); !linked) {
            return linked;
        }
    }
    if (take.wav) {
        api::AudioTake record = api::AudioTake::create(take.duration_ms);
        auto to = gate::report_write(continued(owner, report_id), client, report_id);
        if (!to) {
            return std::unexpected(to.error());
        }
        auto path = api::upload_audio(*to, *take.wav, record.id);
        if (!path) {
            return std::unexpected(path.error());
        }
        return api::set_report_audio(*to, record, *path, take.text, take.language);
    }
    return {};
}

void save_take_later(const shell::AppHandle& app, std::string wav, std::uint64_t duration_ms,
                     std::string transcript, bool keep_audio, WorkOwner owner) {
    Take take;
    take.duration_ms = duration_ms;
    if (keep_audio && !wav.empty()) {
        take.wav = std::move(wav);
    }
    take.text = std::move(transcript);
    take.language = flow::report_language(app);
    TakePage page{owner.destination.page_url, owner.destination.page_url && is_exam_page(app, owner)};
    // On disk until it is stored: a failed store, an end or a crash leave it to be sent again (when the
    // refresh loop sends it first, this send does nothing).
    std::string item = fmt::format("{}-{}", kTakeKind, ledger::new_item_id());
    take.id = item;
    if (owner.account && (owner.consultation || take.wav)) {
        // Not on disk (said in agent.log): the send goes on from memory.
        best_effort(
            ledger::put_named(item, take_record(take, owner, page), take.wav.value_or(std::string())));
    }
    send_take(app, item, std::move(take), std::move(owner), std::move(page));
}

void send_kept_takes(const shell::AppHandle& app) {
    std::optional<std::string> account = ledger::account_now();
    for (ledger::Listed& item : ledger::named_for_account(kTakeKind, account)) {
        const json::Json* owned = json::member(item.record, "owner");
        const json::Json* at = json::member(item.record, "page");
        if (!owned || !owned->is_object() || !at || !at->is_object()) {
            continue;
        }
        Take take;
        take.text = json::string_or(item.record, "text");
        take.language = json::string_or(item.record, "language", "fr");
        if (const json::Json* ms = json::member(item.record, "durationMs"); ms && ms->is_number_unsigned()) {
            take.duration_ms = ms->get<std::uint64_t>();
        }
        take.id = item.id;
        WorkOwner owner;
        owner.account = account;
        owner.consultation = text_of(*owned, "consultation");
        owner.label = json::string_or(*owned, "label");
        const json::Json* names = json::member(*at, "namesPatient");
        TakePage page{text_of(*at, "url"), names && names->is_boolean() && names->get<bool>()};
        std::string id = item.id;
        std::optional<ledger::Listed> kept;
        if (item.audio_bytes > 0) {
            kept = std::move(item);
        }
        send_take(app, id, std::move(take), std::move(owner), std::move(page), std::move(kept));
    }
}

}  // namespace tavorin::page_audio
