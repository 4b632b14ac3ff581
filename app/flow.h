#pragma once
// The dictation flow: the toggle, the pipeline, the insertion at the cursor and the report actions.
// Entry points the agent's commands, shortcuts and microphone call; bodies not yet built do nothing.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/phase.h"
#include "core/templates.h"
#include "desktop/route.h"
#include "shell/app.h"

namespace tavorin {

// A dictation into the widget's own text field.
struct InlineStatus {
    enum class Phase { Recording, Transcribing, Failed };
    Phase phase = Phase::Recording;
    std::chrono::steady_clock::time_point since{};
    std::optional<std::string> message;
    bool operator==(const InlineStatus&) const = default;
};

// The recording kept after a failed transcription, for « Réessayer ».
struct KeptRecording {
    std::string wav;
    Mode mode;
    std::chrono::steady_clock::time_point started{};
};

}  // namespace tavorin

namespace tavorin::flow {

// A copy of the phase and of the mode, each read under its own lock.
AgentPhase phase(const shell::AppHandle& app);
Mode current_mode(const shell::AppHandle& app);
std::optional<InlineStatus> inline_status(const shell::AppHandle& app);

void toggle_dictation(const shell::AppHandle& app);
void toggle_pause(const shell::AppHandle& app);
void stop_recording(const shell::AppHandle& app, std::chrono::steady_clock::time_point since);
void cancel(const shell::AppHandle& app);
void cancel_inline(const shell::AppHandle& app);
void retry_transcription(const shell::AppHandle& app);
void insert_pending(const shell::AppHandle& app);
void insert_last_report(const shell::AppHandle& app, std::optional<std::string> report_id);
void write_normal_exam(const shell::AppHandle& app, std::optional<std::string> card_id);
// True when a background job of that report still runs; the report is then inserted when it ends.
bool choose_report(const shell::AppHandle& app, const std::string& report_id);
bool report_chosen(const shell::AppHandle& app);
// The payload of the text kept in the widget, the user's edit included.
std::optional<platform::InsertPayload> pending_payload(const shell::AppHandle& app);

}  // namespace tavorin::flow
