#include "app/flow.h"

#include "app/agent.h"

namespace tavorin::flow {

AgentPhase phase(const shell::AppHandle& app) {
    return app.state<Agent>().phase.get();
}

Mode current_mode(const shell::AppHandle& app) {
    return app.state<Agent>().mode.get();
}

std::optional<InlineStatus> inline_status(const shell::AppHandle& app) {
    return app.state<Agent>().inline_status.get();
}

// Not built yet: the dictation issue gives these their bodies.
void toggle_dictation(const shell::AppHandle&) {}
void toggle_pause(const shell::AppHandle&) {}
void stop_recording(const shell::AppHandle&, std::chrono::steady_clock::time_point) {}
void cancel(const shell::AppHandle&) {}
void cancel_inline(const shell::AppHandle&) {}
void retry_transcription(const shell::AppHandle&) {}
void insert_pending(const shell::AppHandle&) {}
void insert_last_report(const shell::AppHandle&, std::optional<std::string>) {}
void write_normal_exam(const shell::AppHandle&, std::optional<std::string>) {}

bool choose_report(const shell::AppHandle&, const std::string&) {
    return false;
}

bool report_chosen(const shell::AppHandle& app) {
    return app.state<Agent>().chosen_report.get().has_value();
}

std::optional<platform::InsertPayload> pending_payload(const shell::AppHandle&) {
    return std::nullopt;
}

}  // namespace tavorin::flow
