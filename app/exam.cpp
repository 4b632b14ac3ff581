#include "app/exam.h"

#include "app/agent.h"

namespace tavorin::exam {

bool is_radiology_account(const shell::AppHandle& app) {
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

}  // namespace tavorin::exam
