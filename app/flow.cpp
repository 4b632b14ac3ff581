/*
 * Answers questions about the flow from the state that Agent holds, and builds the values of an
 * inline dictation's status. The readers look the Agent up through the app handle at each call and
 * keep nothing here, so what set_inline_status() stores is what inline_status() returns next. Job
 * handles carry their own shared flag instead of using that state.
 */
#include "app/flow.h"

#include "app/agent.h"

namespace tavorin {

// Each factory fills only its phase's own field and leaves the others at their defaults. Equality
// compares all three, so two transcribing statuses are always equal, while two recordings differ
// by their start.
InlineStatus InlineStatus::recording(std::chrono::steady_clock::time_point since) {
    return InlineStatus{Phase::Recording, since, std::nullopt};
}
InlineStatus InlineStatus::transcribing() {
    // The empty braces give the clock's epoch, not a start time: check the phase before using
    // `since`.
    return InlineStatus{Phase::Transcribing, {}, std::nullopt};
}
InlineStatus InlineStatus::failed(std::string message) {
    return InlineStatus{Phase::Failed, {}, std::move(message)};
}

}  // namespace tavorin

namespace tavorin::flow {

// Phase, mode and inline status are fetched by separate calls, so two results may come from
// different moments.
AgentPhase phase(const shell::AppHandle& app) {
    return app.state<Agent>().phase.get();
}

Mode current_mode(const shell::AppHandle& app) {
    return app.state<Agent>().mode.get();
}

std::optional<InlineStatus> inline_status(const shell::AppHandle& app) {
    return app.state<Agent>().inline_status.get();
}

std::string mode_text(const Mode& mode) {
    return mode.id();
}

// Not built yet: the dictation issue gives these their bodies.
const Timing& timing() {
    static const Timing defaults;
    return defaults;
}
void set_timing(Timing) {}
Consultations Consultations::real() {
    return {};
}
const Consultations& consultations() {
    static const Consultations real = Consultations::real();
    return real;
}
void set_consultations(Consultations) {}
void toggle_dictation(const shell::AppHandle&) {}
void toggle_pause(const shell::AppHandle&) {}
void stop_recording(const shell::AppHandle&, std::chrono::steady_clock::time_point) {}
void cancel(const shell::AppHandle&) {}
void retry_transcription(const shell::AppHandle&) {}
void microphone_failed(const shell::AppHandle&, const std::string&, std::uint64_t, const std::string&) {}
std::chrono::steady_clock::duration recording_elapsed(const shell::AppHandle& app,
                                                      std::chrono::steady_clock::time_point since) {
    // `since` must come from the steady clock too; changes of the system's time then leave the
    // result alone. The pause state does the subtraction.
    return app.state<Agent>().pause.get().elapsed_since(since, std::chrono::steady_clock::now());
}
std::optional<Mode> recording_mode(const shell::AppHandle&) {
    return std::nullopt;
}
void register_escape(const shell::AppHandle&) {}
void unregister_escape(const shell::AppHandle&) {}
void set_inline_status(const shell::AppHandle& app, std::optional<InlineStatus> status) {
    // The whole status is replaced; nullopt clears it.
    app.state<Agent>().inline_status.set(std::move(status));
}
void start_inline(const shell::AppHandle&) {}
void stop_inline(const shell::AppHandle&) {}
void cancel_inline(const shell::AppHandle&) {}

// The flag sits behind a shared pointer, so a copy taken from settled() still works after the
// handle has moved or gone. A moved-from handle has no flag left: settle() must not be called on
// it.
JobHandle::JobHandle(shell::AppHandle app, std::string report_id)
    : app_(std::move(app)),
      report_id_(std::move(report_id)),
      settled_(std::make_shared<std::atomic<bool>>(false)) {}
JobHandle::~JobHandle() = default;
JobHandle register_job(const shell::AppHandle& app, const std::string& report_id) {
    return JobHandle(app, report_id);
}
std::uint64_t running_jobs(const shell::AppHandle&, const std::string&) {
    return 0;
}
bool choose_report(const shell::AppHandle&, const std::string&) {
    return false;
}
bool report_chosen(const shell::AppHandle& app) {
    return app.state<Agent>().chosen_report.get().has_value();
}
std::shared_ptr<tasks::FifoLock> report_lock(const shell::AppHandle&, const std::string&) {
    return std::make_shared<tasks::FifoLock>();
}
void insert_last_report(const shell::AppHandle&, std::optional<std::string>) {}
void generate_report(const shell::AppHandle&) {}
void write_normal_exam(const shell::AppHandle&, std::optional<std::string>) {}
void insert_pending(const shell::AppHandle&) {}
void after_manual_insert(const shell::AppHandle&, const std::string&, const std::string&) {}
ReportFont report_style(const shell::AppHandle& app) {
    // The temporary from lock() lives until the return value is built, so the font is copied
    // before it is released.
    return app.state<Agent>().templates.lock()->font;
}
std::string report_language(const shell::AppHandle& app) {
    // "fr" replaces only an absent language; one that is present is returned as it stands.
    return app.state<Agent>().templates.lock()->language.value_or("fr");
}
std::optional<platform::InsertPayload> pending_payload(const shell::AppHandle&) {
    return std::nullopt;
}

}  // namespace tavorin::flow
