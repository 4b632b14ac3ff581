#pragma once
// The dictation flow: the gesture and its recording, the dictation into the widget's own field, the
// pipeline from a finished recording to the inserted text, the report actions, the background jobs of
// a consultation and the report locks. Insertion itself lives in flow_insert.h.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/consultation.h"
#include "app/phase.h"
#include "core/records.h"
#include "core/report_html.h"
#include "core/tasks.h"
#include "core/templates.h"
#include "desktop/route.h"
#include "shell/app.h"

namespace tavorin {

// A dictation into the widget's own text field.
struct InlineStatus {
    enum class Phase { Recording, Transcribing, Failed };
    Phase phase = Phase::Recording;
    std::chrono::steady_clock::time_point since{};  // Recording
    std::optional<std::string> message;             // Failed
    bool operator==(const InlineStatus&) const = default;

    static InlineStatus recording(std::chrono::steady_clock::time_point since);
    static InlineStatus transcribing();
    static InlineStatus failed(std::string message);
};

// The recording kept after a failed transcription, for « Réessayer ».
struct KeptRecording {
    std::string wav;
    std::string report_id;
    api::AudioTake take;
    std::optional<std::string> storage_path;  // only when the upload succeeded
    std::uint64_t record_ms = 0;
    // The mode the recording was made in; a retry goes down that mode's road.
    Mode mode;
};

}  // namespace tavorin

namespace tavorin::flow {

// Every wait and limit of the flow; tests shrink them, the program keeps the defaults.
struct Timing {
    std::chrono::milliseconds watchdog_tick{1000};
    std::chrono::milliseconds recording_limit{300'000};  // pauses excluded
    std::chrono::milliseconds inline_limit{300'000};     // wall-clock
    // Generation: processReport's own limit, the poll interval and the overall limit.
    std::chrono::milliseconds process_timeout{95'000};
    std::chrono::milliseconds poll_interval{3'000};
    std::chrono::milliseconds generation_limit{300'000};
    // The longest a step waits on a task it started (the recorder's end, an upload, a raw save);
    // beyond every limit those tasks have of their own.
    std::chrono::milliseconds task_wait{600'000};
};

// What the flow asks of the open consultation and the exam, so that the flow's tests keep their meaning
// whatever the consultation module does. Defaults call the real modules.
struct Consultations {
    std::function<std::optional<std::string>(const shell::AppHandle&)> current_id;
    // Blocking: saves the open consultation first.
    std::function<std::optional<ConsultationContext>(const shell::AppHandle&)> current_context;
    std::function<std::string(const shell::AppHandle&, const std::string& title)> start;
    std::function<void(const shell::AppHandle&)> ensure_exam_consultation;
    std::function<void(const shell::AppHandle&, const std::string& id, const api::AudioTake&,
                       const std::string& transcript)>
        add_audio;
    std::function<void(const shell::AppHandle&, const std::string& report_id)> report_written;
    std::function<bool(const shell::AppHandle&, const std::string& id)> has_content;
    std::function<void(const shell::AppHandle&)> commit_note_edit;
    std::function<std::string(const shell::AppHandle&, const std::string& kind, const std::string& title,
                              const std::string& text, bool loading, bool closable)>
        add_card;
    std::function<void(const shell::AppHandle&, const std::string& id)> dismiss_card;
    std::function<void(const shell::AppHandle&, const std::string& kind, const std::string& title,
                       const std::string& message)>
        show_result_card;
    std::function<void(const shell::AppHandle&, const std::string& message)> notify;
    std::function<bool(const shell::AppHandle&)> is_radiology_account;
    std::function<std::optional<ReportTemplate>(const shell::AppHandle&)> exam_template;

    static Consultations real();
};

// The process-wide wiring; tests set theirs before the first dictation.
const Timing& timing();
void set_timing(Timing timing);
const Consultations& consultations();
void set_consultations(Consultations ports);

// A copy of the phase, of the mode and of the inline status, each read under its own lock.
AgentPhase phase(const shell::AppHandle& app);
Mode current_mode(const shell::AppHandle& app);
std::optional<InlineStatus> inline_status(const shell::AppHandle& app);
// "dictation", "radiology_live" or the template's id.
std::string mode_text(const Mode& mode);

// ---- the controller
void toggle_dictation(const shell::AppHandle& app);
void toggle_pause(const shell::AppHandle& app);
void stop_recording(const shell::AppHandle& app, std::chrono::steady_clock::time_point since);
void cancel(const shell::AppHandle& app);
void retry_transcription(const shell::AppHandle& app);
// Logs failed_microphone under the mode and shows the failure.
void microphone_failed(const shell::AppHandle& app, const std::string& message, std::uint64_t record_ms,
                       const std::string& mode);
// Recorded time of the recording that began at `since`, pauses excluded.
std::chrono::steady_clock::duration recording_elapsed(const shell::AppHandle& app,
                                                      std::chrono::steady_clock::time_point since);
// The mode the running recording was started in; none when no recording runs.
std::optional<Mode> recording_mode(const shell::AppHandle& app);
void register_escape(const shell::AppHandle& app);
void unregister_escape(const shell::AppHandle& app);

// ---- inline dictation
void set_inline_status(const shell::AppHandle& app, std::optional<InlineStatus> status);
void start_inline(const shell::AppHandle& app);
void stop_inline(const shell::AppHandle& app);
void cancel_inline(const shell::AppHandle& app);

// ---- background jobs
// One registered background job of a report; its end is the handle's destruction.
class JobHandle {
  public:
    JobHandle(shell::AppHandle app, std::string report_id);
    JobHandle(JobHandle&&) noexcept = default;
    JobHandle& operator=(JobHandle&&) = delete;
    JobHandle(const JobHandle&) = delete;
    JobHandle& operator=(const JobHandle&) = delete;
    ~JobHandle();

    const std::string& report_id() const { return report_id_; }
    const std::shared_ptr<std::atomic<bool>>& settled() const { return settled_; }
    void settle() const { settled_->store(true); }

  private:
    shell::AppHandle app_;
    std::string report_id_;
    std::shared_ptr<std::atomic<bool>> settled_;
};

JobHandle register_job(const shell::AppHandle& app, const std::string& report_id);
std::uint64_t running_jobs(const shell::AppHandle& app, const std::string& report_id);
// True when a background job of that report still runs; the report is then inserted when it ends.
bool choose_report(const shell::AppHandle& app, const std::string& report_id);
bool report_chosen(const shell::AppHandle& app);
std::shared_ptr<tasks::FifoLock> report_lock(const shell::AppHandle& app, const std::string& report_id);

// ---- report and kept-text actions
void insert_last_report(const shell::AppHandle& app, std::optional<std::string> report_id);
void generate_report(const shell::AppHandle& app);
void write_normal_exam(const shell::AppHandle& app, std::optional<std::string> card_id);
void insert_pending(const shell::AppHandle& app);
// After a kept text was inserted by hand: the service's copy of the report becomes that text.
void after_manual_insert(const shell::AppHandle& app, const std::string& report_id, const std::string& text);
ReportFont report_style(const shell::AppHandle& app);
// The language of the template list, "fr" when it names none.
std::string report_language(const shell::AppHandle& app);

// The payload of the text kept in the widget, the user's edit included.
std::optional<platform::InsertPayload> pending_payload(const shell::AppHandle& app);

}  // namespace tavorin::flow
