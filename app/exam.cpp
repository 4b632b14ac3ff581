/*
 * Answers the radiology question from the shared template list, while the other entry points have
 * no effect or return an empty result.
 */
#include "app/exam.h"

#include "app/agent.h"

namespace tavorin::exam {

bool is_radiology_account(const shell::AppHandle& app) {
    // The lock is a temporary that lasts until the flag has been read for the return value.
    return app.state<Agent>().templates.lock()->zrf_radiology;
}

// Not built yet: the exams issue gives these their bodies.
void on_extension_event(const shell::AppHandle&, const json::Json&) {}
std::optional<ReportTemplate> template_for_current(const shell::AppHandle&) {
    return std::nullopt;
}
void ensure_consultation(const shell::AppHandle&) {}
void prepare(const shell::AppHandle&) {}
void forget_all(const shell::AppHandle&) {}
std::optional<std::pair<std::string, ExamEntry>> entry_for_current(const shell::AppHandle&) {
    return std::nullopt;
}
void record_choice(const api::ApiClient&, const ExamEntry&, const std::string&) {}

}  // namespace tavorin::exam
