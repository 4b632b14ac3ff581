// After an exam change: the open consultation becomes the exam's, resumed from this run or from the
// service, or it is left. A run that a newer change overtook stops at its next step, so the run that
// ends last never puts back a patient who is no longer on screen.
#include <fmt/format.h>

#include <algorithm>

#include "app/agent/agent.h"
#include "app/consultation/consultation.h"
#include "app/dictation/modes.h"
#include "app/exam/exam.h"
#include "app/exam/exam_service.h"
#include "core/base/log.h"
#include "core/service/page_records.h"

namespace tavorin::exam {
namespace {

void leave_open(const shell::AppHandle& app) {
    if (consultation::current_id(app)) {
        consultation::leave(app);
    }
    modes::select(app);
}

std::vector<PageReport> find_page_reports(const std::optional<std::string>& page_url) {
    std::optional<api::ApiClient> client = page_url ? service_client() : std::nullopt;
    if (!client) {
        return {};
    }
    auto reply =
        api::call(*client, "findPageReports", {{"url", *page_url}}, api::timeouts::find_page_reports);
    if (!reply) {
        log::warn(kTarget, "examen : consultations de l'examen illisibles : {}", reply.error().text());
        return {};
    }
    auto reports = page_records::reply_list<PageReport>(*reply);
    if (!reports) {
        log::warn(kTarget, "examen : consultations de l'examen illisibles : {}", reports.error());
        return {};
    }
    return std::move(*reports);
}

bool is_known(const shell::AppHandle& app, const std::string& id) {
    auto state = app.state<Agent>().consultation.lock();
    return state->find(id) ||
           std::ranges::find(state->reports, id, &api::ReportRecord::id) != state->reports.end();
}

// The report read back from the service; none when it is gone or cannot be read.
std::optional<api::ReportRecord> read_back(const std::string& id) {
    std::optional<api::ApiClient> client = service_client();
    if (!client) {
        return std::nullopt;
    }
    auto reply = api::call(*client, "getReport", {{"reportId", id}}, api::timeouts::get_report);
    if (!reply) {
        log::warn(consultation::kTarget, "consultation non relue depuis Tavorin : {}", reply.error().text());
        return std::nullopt;
    }
    const json::Json* found = reply->is_object() ? json::member(*reply, "report") : nullptr;
    // Without its report the reply says nothing of the consultation: opening an empty one in its
    // place would show a blank record for a patient who has one.
    if (!found || !found->is_object()) {
        log::warn(consultation::kTarget, "consultation non relue depuis Tavorin : {}",
                  "réponse sans rapport");
        return std::nullopt;
    }
    if (const json::Json* deleted = json::member(*found, "deletedAt"); deleted && !deleted->is_null()) {
        return std::nullopt;
    }
    json::Json report = *found;
    report["id"] = id;
    return api::ReportRecord::from_json(report);
}

// One run after an exam change, read by its steps.
struct ExamOpening {
    const shell::AppHandle& app;
    const ExamChange& change;

    const std::string& key() const { return *change.exam_key; }
    // A newer change took over: the run stops at its next step.
    bool overtaken() const { return !is_current(app, change.generation); }
    std::string resumed() const { return fmt::format("{} · consultation reprise", change.exam); }
};

enum class Step { Ended, Next };  // the run ends here, or goes on to its next step

std::optional<ExamEntry> known_entry(Exams& exams, const std::string& key) {
    std::lock_guard lock(exams.mutex);
    if (auto found = exams.entries.find(key); found != exams.entries.end()) {
        return found->second;
    }
    return std::nullopt;
}

// The consultation the exam was given earlier in the agent's run, opened again.
Step resume_known(const ExamOpening& run) {
    Exams& exams = run.app.state<Exams>();
    std::optional<ExamEntry> known = known_entry(exams, run.key());
    if (!known) {
        return Step::Next;
    }
    if (run.overtaken()) {
        return Step::Ended;
    }
    if (consultation::open(run.app, known->report_id)) {
        apply_template(run.app, known->template_id);
        consultation::notify(run.app, run.resumed());
        return Step::Ended;
    }
    // The consultation is gone: the exam is met as a new one.
    std::lock_guard lock(exams.mutex);
    if (auto found = exams.entries.find(run.key()); found != exams.entries.end() && found->second == *known) {
        exams.entries.erase(found);
    }
    return Step::Next;
}

// A dictation or a preparation gave the exam its consultation while the service answered.
bool given_meanwhile(const ExamOpening& run) {
    auto now = entry_for_current(run.app);
    return now && now->first == run.key();
}

// The doctor's own consultation of the exam on the service, listed (read back when this run does not
// hold it) and opened.
Step resume_own(const ExamOpening& run, const std::vector<PageReport>& reports) {
    auto mine = std::ranges::find(reports, true, &PageReport::mine);
    if (mine == reports.end()) {
        return Step::Next;
    }
    bool held = is_known(run.app, mine->report_id);
    std::optional<api::ReportRecord> record;
    if (!held) {
        record = read_back(mine->report_id);
    }
    if (run.overtaken()) {
        return Step::Ended;
    }
    if (record) {
        auto state = run.app.state<Agent>().consultation.lock();
        if (!state->find(record->id)) {
            state->consultations.push_back(Consultation::from_report(*record));
        }
    }
    if (!(held || record) || !consultation::open(run.app, mine->report_id)) {
        return Step::Next;
    }
    {
        Exams& exams = run.app.state<Exams>();
        std::lock_guard lock(exams.mutex);
        exams.entries[run.key()] = ExamEntry{.report_id = mine->report_id,
                                             .exam = run.change.exam,
                                             .modality = run.change.modality,
                                             .template_id = mine->template_key};
    }
    apply_template(run.app, mine->template_key);
    consultation::notify(run.app, run.resumed());
    return Step::Ended;
}

// No consultation of the exam is the doctor's: none stays open, and the notice names who dictated it.
void leave_to_others(const ExamOpening& run, const std::vector<PageReport>& reports) {
    leave_open(run.app);
    if (!reports.empty()) {
        consultation::notify(run.app,
                             fmt::format("{} · déjà dicté par {}", run.change.exam, reports.front().owner));
    }
}

}  // namespace

void open_exam_task(const shell::AppHandle& app, const ExamChange& change) {
    const ExamOpening run{.app = app, .change = change};
    std::optional<std::pair<std::string, ExamEntry>> current = entry_for_current(app);
    if (!change.exam_key) {
        if (current && !run.overtaken()) {
            leave_open(app);
        }
        return;
    }
    if (current && current->first == run.key()) {
        return;
    }
    log::info(kTarget, "examen ouvert : {}", change.exam);
    if (resume_known(run) == Step::Ended || run.overtaken()) {
        return;
    }
    // The previous patient's consultation does not stay open while the service answers: a dictation
    // meanwhile would land in it.
    leave_open(app);
    std::vector<PageReport> reports = find_page_reports(change.page_url);
    if (run.overtaken() || given_meanwhile(run)) {
        return;
    }
    if (resume_own(run, reports) == Step::Ended || run.overtaken()) {
        return;
    }
    leave_to_others(run, reports);
}

}  // namespace tavorin::exam
