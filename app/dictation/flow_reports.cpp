// The report actions' tasks: the last or chosen report fetched and inserted, the report rewritten with
// another template, the normal-exam report written and inserted.
#include <fmt/format.h>

#include "app/agent/agent.h"
#include "app/dictation/flow.h"
#include "app/exam/exam.h"
#include "app/owner/gate.h"
#include "app/record/dictation_record.h"
#include "app/widget/widget.h"
#include "core/base/ids.h"
#include "core/base/log.h"
#include "core/service/report.h"
#include "core/service/report_lists.h"
#include "core/service/report_ops.h"

namespace tavorin::flow {
namespace {

constexpr std::string_view kTarget = "tavorin_agent::flow";
constexpr std::string_view kEmptyReport = "Ce rapport est vide ou n'est pas encore rédigé";
constexpr std::string_view kNoFinishedReport = "Aucun rapport terminé sur ce compte";
constexpr std::string_view kUnavailable = "{} indisponible : {}";
constexpr std::size_t kCandidates = 5;
constexpr std::string_view kConsultationChanged =
    "La consultation a changé pendant la rédaction. Texte gardé : cliquez dans le champ, puis « Insérer ».";

using Clock = std::chrono::steady_clock;

void mark_report_requested(const api::ReportWrite& to) {
    auto marked = to.send("setReport", {{"reportId", to.report_id()}, {"viewedByUser", true}},
                          api::timeouts::set_report);
    if (!marked) {
        log::warn(kTarget, "rapport non marqué comme demandé dans l'app web : {}", marked.error().text());
    }
}

struct Found {
    std::string id;
    std::string text;
};

// The newest finished report with a text among the first candidates; a failed read ends the search.
std::expected<std::optional<Found>, api::ApiError> newest_finished(const api::ApiClient& client) {
    auto reply = api::call(client, "getReports", json::Json::object(), api::timeouts::get_reports_last);
    if (!reply) {
        return std::unexpected(std::move(reply).error());
    }
    std::vector<const json::Json*> candidates;
    if (const json::Json* reports = json::member(*reply, "reports"); reports && reports->is_array()) {
        candidates = api::sort_reports_newest_first(api::completed_reports(*reports));
    }
    if (candidates.size() > kCandidates) {
        candidates.resize(kCandidates);
    }
    for (const json::Json* candidate : candidates) {
        std::string id = json::string_or(*candidate, "id");
        if (auto text = api::report_content(*candidate)) {
            return Found{std::move(id), std::move(*text)};
        }
        if (id.empty()) {
            continue;
        }
        auto read = api::call(client, "getReport", {{"reportId", id}}, api::timeouts::get_report);
        if (!read) {
            return std::unexpected(std::move(read).error());
        }
        const json::Json* report = json::member(*read, "report");
        if (auto text = report ? api::report_content(*report) : std::nullopt) {
            return Found{std::move(id), std::move(*text)};
        }
    }
    return std::optional<Found>{};
}

}  // namespace

void last_report(shell::AppHandle app, api::ApiClient client, std::optional<std::string> report_id,
                 std::string label, WorkOwner owner) {
    InsertJob job{.mode = report_id ? "report" : "last_report"};
    auto fail = [&](std::string message) {
        record_outcome(app, InsertionOutcome::FailedLastReport, job);
        widget::set_phase(app, AgentPhase::failed(std::move(message)));
    };
    std::optional<Found> found;
    // With a consultation open at the press, the last report is its own: the account's newest is
    // another patient's.
    if (std::optional<std::string> wanted = report_id ? report_id : owner.consultation) {
        auto content = api::read_report_content(client, *wanted);
        if (!content) {
            return fail(fmt::format(kUnavailable, label, content.error().user_text()));
        }
        if (content->kind != api::ReportText::Kind::Text) {
            return fail(std::string(kEmptyReport));
        }
        found = Found{*wanted, std::move(content->text)};
    } else {
        auto newest = newest_finished(client);
        if (!newest) {
            return fail(fmt::format(kUnavailable, label, newest.error().user_text()));
        }
        if (!*newest) {
            return fail(std::string(kNoFinishedReport));
        }
        found = std::move(**newest);
    }
    job.fetched_report_id = found->id;
    // The report the press named (by its id, its consultation, or as the newest) is the one marked.
    WorkOwner marked = owner;
    marked.consultation = found->id;
    if (auto to = gate::report_write(marked, client, found->id)) {
        // Runs on by itself: the end drains it, a refused thread is logged.
        (void)tasks::spawn([to = std::move(*to)] { mark_report_requested(to); });
    }
    spawn_insertion(app, report_payload(app, found->text), std::move(job), std::move(owner));
}

void rewrite_report([[maybe_unused]] JobHandle job, shell::AppHandle app, const WorkOwner& owner,
                    std::string report_id, api::ApiClient client, ReportTemplate report_template,
                    std::string card_id) {
    Consultations ports = consultations();
    auto to = gate::report_write(owner, client, report_id);
    report::Result written = std::unexpected(api::ApiError{api::ApiError::Other{std::string(kReportBusy)}});
    {
        // The dictations writing this report hold the same lock.
        std::optional<tasks::FifoLock::Guard> turn = report_turn(app, report_id);
        if (!to) {
            written = std::unexpected(to.error());
        } else if (turn) {
            auto prompted = to->send(
                "setReport",
                {{"reportId", report_id}, {"reportPrompts", json::Json::array({report_template.prompt})}},
                api::timeouts::set_report);
            if (!prompted) {
                written = std::unexpected(std::move(prompted).error());
            } else {
                written = report::generate(*to, generation_job(false, {}, ReportSource::Dictation),
                                           report_template);
            }
        }
        ports.dismiss_card(app, card_id);
        if (written) {
            job_wrote(app, report_id);
            ports.report_written(app, report_id);
        } else {
            log::warn(kTarget, "rapport non réécrit avec « {} » : {}", report_template.name,
                      written.error().text());
            ports.show_result_card(app, "report", "Rapport",
                                   fmt::format("Rédaction « {} » échouée", report_template.name));
        }
    }
    // The lock is released first, then the job ends with its handle.
}

void normal_exam_report(shell::AppHandle app, std::string card_id, ReportTemplate report_template,
                        WorkOwner owner, std::shared_ptr<record::DictationRecord> record) {
    Consultations ports = consultations();
    config::AgentConfig settings = config::load();
    auto client = service_client(settings);
    if (!client) {
        ports.dismiss_card(app, card_id);
        ports.notify(app, "Connectez-vous à Tavorin (clic droit sur la bulle).");
        return;
    }
    const std::string language = report_language(app);
    // The consultation asked for, open or not by now; with none open then, the exam's own one, which
    // this may create for the exam shown.
    const std::optional<std::string> consultation = owner.consultation;
    std::optional<ConsultationContext> context;
    if (consultation) {
        context = ports.context_of(app, *consultation);
    } else if (std::optional<std::string> exam_own = exam::own_consultation(app, owner.exam_generation)) {
        // None was open at the press: only the exam's own consultation, never one opened since.
        context = ports.context_of(app, *exam_own);
    }
    if (context && !consultation) {
        // The exam's consultation, made for this report: the report is its work from here on.
        owner.consultation = context->id;
    }
    std::string report_id = owner.consultation.value_or(new_id());
    // A consultation no longer listed still has its report on the service.
    bool exists = context ? context->exists_on_service : consultation.has_value();
    std::vector<api::Note> notes;
    if (context && !exists) {
        notes = context->notes;
    }
    const Clock::time_point start = Clock::now();
    report::Result written = std::unexpected(api::ApiError{api::ApiError::Other{std::string(kReportBusy)}});
    // The dictations and takes writing this report hold the same lock.
    auto to = gate::report_write(owner, *client, report_id);
    if (!to) {
        written = std::unexpected(to.error());
    } else if (std::optional<tasks::FifoLock::Guard> turn = report_turn(app, report_id)) {
        written = report::create_and_generate(
            *to, "", language, std::nullopt,
            generation_job(exists, std::move(notes), ReportSource::NormalExam), report_template);
    }
    InsertJob job{
        .generate_ms = whole_ms(Clock::now() - start), .mode = report_template.id, .report_id = report_id};
    ports.dismiss_card(app, card_id);
    if (!written) {
        record_outcome(app, InsertionOutcome::FailedGeneration, job);
        ports.show_result_card(app, "report", "Examen normal",
                               fmt::format("non rédigé : {}", written.error().user_text()));
        return;
    }
    ports.report_written(app, report_id);
    desktop::InsertPayload payload = report_payload(app, *written);
    // The text kept on a card, in the exam's own item.
    auto keep = [&](std::string message) {
        std::string text = payload.text;
        HeldFailure card{.message = std::move(message),
                         .pending_text = std::move(text),
                         .payload = std::move(payload),
                         .owner = std::move(owner)};
        if (record) {
            (void)record->hold_on(card);
        }
        (void)hold_failure(app, std::move(card));  // shown now or when free
    };
    // The record in front is another patient's once another consultation or exam is shown.
    if (gate::moved(app, owner) != Moved::Nothing) {
        keep(std::string(kConsultationChanged));
        return;
    }
    // Only into a free widget: during a dictation the application in front is the one being dictated
    // into. The report then waits on a card of its own until the widget is free.
    if (claim_for_insertion(app)) {
        spawn_insertion(app, std::move(payload), std::move(job), std::move(owner), std::nullopt,
                        std::move(record));
        return;
    }
    keep("Examen normal rédigé : cliquez dans le champ, puis « Insérer ».");
}

}  // namespace tavorin::flow
