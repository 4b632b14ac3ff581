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

}  // namespace

void open_exam_task(const shell::AppHandle& app, const ExamChange& change) {
    auto overtaken = [&] { return !is_current(app, change.generation); };
    std::optional<std::pair<std::string, ExamEntry>> current = entry_for_current(app);
    if (!change.exam_key) {
        if (current && !overtaken()) {
            leave_open(app);
        }
        return;
    }
    const std::string& key = *change.exam_key;
    if (current && current->first == key) {
        return;
    }
    log::info(kTarget, "examen ouvert : {}", change.exam);
    Exams& exams = app.state<Exams>();
    std::optional<ExamEntry> known;
    {
        std::lock_guard lock(exams.mutex);
        if (auto found = exams.entries.find(key); found != exams.entries.end()) {
            known = found->second;
        }
    }
    std::string resumed = fmt::format("{} · consultation reprise", change.exam);
    if (known) {
        if (overtaken()) {
            return;
        }
        if (consultation::open(app, known->report_id)) {
            (void)apply_template(app, known->template_id);
            consultation::notify(app, resumed);
            return;
        }
        // The consultation is gone: the exam is met as a new one.
        std::lock_guard lock(exams.mutex);
        if (auto found = exams.entries.find(key); found != exams.entries.end() && found->second == *known) {
            exams.entries.erase(found);
        }
    }
    if (overtaken()) {
        return;
    }
    // The previous patient's consultation does not stay open while the service answers: a dictation
    // meanwhile would land in it.
    leave_open(app);
    std::vector<PageReport> reports = find_page_reports(change.page_url);
    if (overtaken()) {
        return;
    }
    if (auto now = entry_for_current(app); now && now->first == key) {
        return;  // a dictation or a preparation gave the exam its consultation meanwhile
    }
    auto mine = std::ranges::find(reports, true, &PageReport::mine);
    if (mine != reports.end()) {
        bool held = is_known(app, mine->report_id);
        std::optional<api::ReportRecord> record;
        if (!held) {
            record = read_back(mine->report_id);
        }
        if (overtaken()) {
            return;
        }
        if (record) {
            auto state = app.state<Agent>().consultation.lock();
            if (!state->find(record->id)) {
                state->consultations.push_back(Consultation::from_report(*record));
            }
        }
        if ((held || record) && consultation::open(app, mine->report_id)) {
            {
                std::lock_guard lock(exams.mutex);
                exams.entries[key] =
                    ExamEntry{mine->report_id, change.exam, change.modality, mine->template_key};
            }
            (void)apply_template(app, mine->template_key);
            consultation::notify(app, resumed);
            return;
        }
    }
    if (overtaken()) {
        return;
    }
    leave_open(app);
    if (!reports.empty()) {
        consultation::notify(app, fmt::format("{} · déjà dicté par {}", change.exam, reports.front().owner));
    }
}

}  // namespace tavorin::exam
