#pragma once
// The dictation flow: the gesture and its recording, the dictation into the widget's own field, the
// pipeline from a finished recording to the inserted text, the report actions, the background jobs of
// a consultation and the report locks. Insertion itself lives in flow_insert.h.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/agent/settable.h"
#include "app/consultation/consultation.h"
#include "app/dictation/flow_insert.h"
#include "app/dictation/recorder.h"
#include "app/ledger/entry.h"
#include "app/owner/work_owner.h"
#include "app/widget/phase.h"
#include "core/base/tasks.h"
#include "core/report/report_html.h"
#include "core/report/templates.h"
#include "core/service/api.h"
#include "core/service/records.h"
#include "core/service/report.h"
#include "core/service/transcriber.h"
#include "core/storage/config.h"
#include "desktop/route.h"
#include "shell/app.h"

namespace tavorin::record {
class DictationRecord;
}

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
    // What the recording belongs to. With a consultation, `report_id` is that consultation's: a retry
    // writes into that report, beside what it holds, whichever consultation is open by then; and its
    // text goes only where its owner is in front.
    WorkOwner owner;
    // Its item in the ledger of unfinished work, shared by every copy; none while not on disk.
    LedgerHold ledger;
    // The transcriptions of it that failed in this run of the agent: a retry that fails again says so.
    std::uint32_t failed = 0;
};

// The recording that runs now, with the mode it was started in: stop, cancel and the pipeline follow
// that mode, whatever the user picks meanwhile.
struct ActiveRecording {
    std::chrono::steady_clock::time_point since{};
    Mode mode;
    bool ending = false;  // a stop or cancel has taken it; a second one does nothing
    WorkOwner owner;      // fixed at the start; its destination at the stop
    // The dictation's record, on disk from the start (a template's; a live take's is its session's).
    std::shared_ptr<record::DictationRecord> record;
};

// A failure card that could not be shown when it happened (the widget was busy, or showed another
// failure); it waits its turn instead of being dropped or replacing the one on screen.
struct HeldFailure {
    std::string message;
    std::optional<std::string> pending_text;        // the text kept for « Insérer »
    std::optional<std::string> report_id;           // the failure note
    std::optional<KeptRecording> kept;              // for « Réessayer »
    std::optional<desktop::InsertPayload> payload;  // the kept text's own forms (a report's HTML)
    std::optional<WorkOwner> owner;                 // whose the kept text is; none: the one in front
    LedgerHold text_ledger;                         // the kept text's item in the ledger
};

// A report chosen for insertion while its jobs run, with the press that chose it.
struct ChosenReport {
    std::string report_id;
    WorkOwner owner;
};

struct HeldFailures {
    std::deque<HeldFailure> waiting;  // oldest first
    bool watching = false;            // a task shows them as the widget frees up
};

}  // namespace tavorin

namespace tavorin::flow {

inline constexpr std::string_view kNotSignedIn = "Non connecté à Tavorin : clic droit › Se connecter…";
// A recording kept because no thread could take it further.
// The reason of a failed transcription, saying when it is not the first one of its recording
// ("2e échec de suite, ...").
[[nodiscard]] std::string failed_again(std::uint32_t failed, std::string_view reason);
inline constexpr std::string_view kTryAgainLater = "Transcription impossible pour le moment : « Réessayer ».";
// A recording whose stream failed before its end: what was heard is kept, never sent as a whole one.
inline constexpr std::string_view kPartialRecording =
    "Micro interrompu pendant l'enregistrement : {}. Enregistrement partiel conservé : « Réessayer ».";
// The same in the widget's text box, under the text of what was heard.
inline constexpr std::string_view kPartialInline =
    "Micro interrompu pendant l'enregistrement : {}. Texte partiel inséré : vérifiez la fin.";
// A take that left nothing to send: why, then what the doctor does.
inline constexpr std::string_view kNothingRecorded =
    "Prise perdue : {}. Rien n'a été enregistré, dictez-la à nouveau.";
// Why, for a recording that holds no sample (the microphone gave none, or it was paused throughout).
inline constexpr std::string_view kNoSound = "aucun son reçu du micro";
// Why a write of a report gave up waiting for its lock.
inline constexpr std::string_view kReportBusy = "le rapport est encore en cours de rédaction";

// Every wait and limit of the flow; tests shrink them, the program keeps the defaults.
struct Timing {
    std::chrono::milliseconds watchdog_tick{1000};
    std::chrono::milliseconds recording_limit{300'000};  // pauses excluded
    std::chrono::milliseconds inline_limit{300'000};     // wall-clock
    // After a stop at the limit: its notice is shown this long, and a press within it was the doctor's
    // stop, too late, not a new recording.
    std::chrono::milliseconds limit_press_grace{5'000};
    // Generation: processReport's own limit, the poll interval and the overall limit.
    std::chrono::milliseconds process_timeout{95'000};
    std::chrono::milliseconds poll_interval{3'000};
    std::chrono::milliseconds generation_limit{300'000};
    // A dictation waits this long behind another generation of the same report.
    std::chrono::milliseconds report_lock_wait{900'000};
    // The longest a step waits on a task it started (an upload, an earlier save of the same report);
    // beyond every limit those tasks have of their own.
    std::chrono::milliseconds task_wait{600'000};
    // How often a held failure looks whether the widget is free.
    std::chrono::milliseconds held_poll{250};
    api::Timing api;  // the service client's second
    transcriber::Limits transcription;
};

// What the flow asks of the open consultation and the exam, so that the flow's tests keep their meaning
// whatever the consultation module does. `real()` calls the consultation and exam modules.
struct Consultations {
    std::function<std::optional<std::string>(const shell::AppHandle&)> current_id;
    // Blocking: saves the open consultation first.
    std::function<std::optional<ConsultationContext>(const shell::AppHandle&)> current_context;
    // Blocking: that consultation's, open or not, saved first; none when it is not listed.
    std::function<std::optional<ConsultationContext>(const shell::AppHandle&, const std::string& id)>
        context_of;
    std::function<std::string(const shell::AppHandle&, const std::string& title)> start;
    std::function<void(const shell::AppHandle&)> ensure_exam_consultation;
    // Before the press fixes its owner: another exam's consultation is not the work's.
    std::function<void(const shell::AppHandle&)> leave_another_exam;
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
inline Settable<Timing> timing;
Consultations consultations();
void set_consultations(Consultations ports);
// How the template and inline recordings capture (the microphone, unless a test gives a host).
recorder::Options capture();
void set_capture(recorder::Options options);

// A copy of the phase, of the mode and of the inline status, each read under its own lock. Any thread.
AgentPhase phase(const shell::AppHandle& app);
// Any thread.
Mode current_mode(const shell::AppHandle& app);
// Any thread.
[[nodiscard]] std::optional<InlineStatus> inline_status(const shell::AppHandle& app);
// "dictation", "radiology_live" or the template's id.
std::string mode_text(const Mode& mode);
// The service client of the settings as stored; none when not signed in. Tests only the sealed file,
// so it never waits on the token's key (the UI thread may call it).
[[nodiscard]] bool signed_in();
// The settings unsealed and their client: blocking, never on the UI thread.
[[nodiscard]] std::optional<api::ApiClient> service_client(const config::AgentConfig& settings);

// ---- the controller
// Blocking when it starts a live take (live::start_take).
void toggle_dictation(const shell::AppHandle& app);
// Any thread.
void toggle_pause(const shell::AppHandle& app);
// `at_window`: the window in front is where the text goes; without it (the display gone) it goes
// nowhere but onto its card. Any thread; only when no thread is free does it wait here for the recorder and
// keep the recording on disk.
void stop_recording(const shell::AppHandle& app, std::chrono::steady_clock::time_point since,
                    bool at_window = true);
// Any thread.
void cancel(const shell::AppHandle& app);
// Any thread.
void retry_transcription(const shell::AppHandle& app);
// Logs failed_microphone under the mode and shows the failure: at once, or with `background` (a run
// whose stop left the widget to the next dictation) held until the widget is free, never over a
// recording started since. Any thread.
void microphone_failed(const shell::AppHandle& app, const std::string& message, std::uint64_t record_ms,
                       const std::string& mode, bool background);
// Recorded time of the recording that began at `since`, pauses excluded. Any thread.
std::chrono::steady_clock::duration recording_elapsed(const shell::AppHandle& app,
                                                      std::chrono::steady_clock::time_point since);
std::uint64_t whole_ms(std::chrono::steady_clock::duration duration);
// The mode the running recording was started in; none when no recording runs. Still set while
// live::end_take and live::cancel_take run for it. Any thread.
[[nodiscard]] std::optional<Mode> recording_mode(const shell::AppHandle& app);
// Any thread.
void register_escape(const shell::AppHandle& app);
// Any thread.
void unregister_escape(const shell::AppHandle& app);
// Blocking.
void recording_watchdog_thread(shell::AppHandle app, std::chrono::steady_clock::time_point since);

// ---- failures that keep the dictation
// Shows the failure card with what it keeps (its text, its recording, its report), in one hold of
// the phase lock. With `only_when_free`, only while the widget is free and shows no other kept
// recording; false when it did not show it. Blocking: what it keeps goes to disk first, unless it is there
// already.
[[nodiscard]] bool show_kept(const shell::AppHandle& app, const HeldFailure& failure, bool only_when_free);
// Shows it when the widget is free, else keeps it until it is (oldest first); true when shown now.
// Blocking: what it keeps goes to disk first.
[[nodiscard]] bool hold_failure(const shell::AppHandle& app, HeldFailure failure);
// Keeps it first in line without trying to show it now (the card it came from is being replaced). Blocking:
// what it keeps goes to disk first.
void hold_for_later(const shell::AppHandle& app, HeldFailure failure);
// A finished recording sent nowhere yet, for the consultation of its owner (else a report of its own).
// With its dictation's record, the recording is that record's item (written whole now). Blocking.
KeptRecording unsent_recording(std::string wav, std::uint64_t record_ms, Mode mode, WorkOwner owner,
                               const std::shared_ptr<record::DictationRecord>& record = nullptr);
// Records the outcome and keeps the recording on its failure card for « Réessayer »: shown now, or
// with `background` held until the widget is free. Blocking: the recording goes to disk first.
void keep_for_retry(const shell::AppHandle& app, KeptRecording kept, InsertionOutcome outcome,
                    std::string_view message, bool background);
// The card on screen as a held failure, when it keeps a recording for « Réessayer ». Any thread.
[[nodiscard]] std::optional<HeldFailure> shown_kept_recording(const shell::AppHandle& app);
// The card on screen as a held failure with everything it keeps (its text as edited, its recording);
// none when it keeps nothing. Any thread.
[[nodiscard]] std::optional<HeldFailure> shown_card(const shell::AppHandle& app);
// The card on screen as a held failure, with the text as edited, when the text it keeps belongs to a
// consultation, an exam or an account that is no longer in front. Any thread.
[[nodiscard]] std::optional<HeldFailure> shown_text_of_another(const shell::AppHandle& app);
// The same, when the text it keeps may be in the document already (the agent ended while it was being
// written): only « Insérer » writes it again, never the dictation gesture. Any thread.
[[nodiscard]] std::optional<HeldFailure> shown_text_maybe_done(const shell::AppHandle& app);
// Moves a phase in which an insertion may start (Idle, Done, Notice, Exam, Failed without a kept
// text) to `next`, compare-and-set; false when the widget is busy (a recording runs, another
// insertion, a kept text). A recording the replaced card kept waits for the widget instead. Any thread.
[[nodiscard]] bool claim_for_insertion(const shell::AppHandle& app,
                                       const AgentPhase& next = AgentPhase::inserting());
[[nodiscard]] bool may_insert_in(const AgentPhase& phase);

// The flags of the calls above, named where they are passed.
inline constexpr bool kShowAtOnce = false;  // show_kept's `only_when_free`
inline constexpr bool kWhenFree = true;     // show_kept's `only_when_free`
inline constexpr bool kInFront = false;     // `background` of microphone_failed and keep_for_retry

// ---- inline dictation
// Any thread.
void set_inline_status(const shell::AppHandle& app, std::optional<InlineStatus> status);
// Any thread.
void start_inline(const shell::AppHandle& app);
// Any thread.
void stop_inline(const shell::AppHandle& app);
// Any thread.
void cancel_inline(const shell::AppHandle& app);
// Ends the inline recording at its limit, or at once when its stream `fault` is set. Blocking.
void inline_timeout_thread(shell::AppHandle app, std::chrono::steady_clock::time_point since,
                           std::shared_ptr<const recorder::StreamFault> fault);
// Blocking.
// The dictation's `record` keeps its recording on disk until the text is in the box, and for « Réessayer »
// when the transcription fails.
void inline_transcription(shell::AppHandle app, recorder::RecorderHandle handle, api::ApiClient client,
                          std::uint64_t revision,
                          const std::shared_ptr<record::DictationRecord>& record = nullptr);

// ---- background jobs
// One registered background job of a report, from its registration until `finish` or the handle's
// destruction.
class JobHandle {
  public:
    JobHandle(JobHandle&& other) noexcept;
    JobHandle& operator=(JobHandle&&) = delete;
    JobHandle(const JobHandle&) = delete;
    JobHandle& operator=(const JobHandle&) = delete;
    // Ends a job not finished yet: an early return or an exception never leaves it counted, which would
    // hold the agent's end and the report's choice.
    ~JobHandle();

    // Ends the job: off its report's count, and, as the report's last job, inserts the report a press
    // chose while they ran, when one of them wrote it.
    void finish();

    const std::string& report_id() const { return report_id_; }
    const std::shared_ptr<std::atomic<bool>>& settled() const { return settled_; }
    void settle() const { settled_->store(true); }

  private:
    friend JobHandle register_job(const shell::AppHandle& app, const std::string& report_id);
    JobHandle(shell::AppHandle app, std::string report_id, std::shared_ptr<std::atomic<bool>> settled);

    std::optional<shell::AppHandle> app_;  // none once moved from
    std::string report_id_;
    std::shared_ptr<std::atomic<bool>> settled_;
};

// Any thread.
[[nodiscard]] JobHandle register_job(const shell::AppHandle& app, const std::string& report_id);
// Any thread.
std::uint64_t running_jobs(const shell::AppHandle& app, const std::string& report_id);
// True when a background job of that report still runs; the report is then inserted when it ends. Any thread.
[[nodiscard]] bool choose_report(const shell::AppHandle& app, const std::string& report_id, WorkOwner owner);
// Any thread.
[[nodiscard]] bool report_chosen(const shell::AppHandle& app);
// A running job of that report wrote it on the service: a choice of it may now be inserted. Any thread.
void job_wrote(const shell::AppHandle& app, const std::string& report_id);
// Any thread.
[[nodiscard]] std::shared_ptr<tasks::FifoLock> report_lock(const shell::AppHandle& app,
                                                           const std::string& report_id);
// The report's lock within `report_lock_wait`; none when the wait ran out (kReportBusy). Blocking.
[[nodiscard]] std::optional<tasks::FifoLock::Guard> report_turn(const shell::AppHandle& app,
                                                                const std::string& report_id);

// What an end of the agent would leave unfinished now: the reports whose background jobs still run (a
// dictation being transcribed or written), and the recordings kept for « Réessayer », shown or waiting.
struct Unfinished {
    std::map<std::string, std::uint64_t> jobs;  // report id → its running jobs
    std::size_t live_takes = 0;                 // takes between their end and their stored text
    std::size_t insertions = 0;                 // insertions whose outcome is not recorded yet
    std::size_t kept_recordings = 0;
    std::size_t kept_texts = 0;  // cards that keep a text, shown or waiting
    bool running() const { return !jobs.empty() || live_takes > 0 || insertions > 0; }
    bool empty() const { return !running() && kept_recordings == 0 && kept_texts == 0; }
};
// Any thread.
Unfinished unfinished(const shell::AppHandle& app);

// A live take from its end until its text is written and stored: it belongs to no report job yet, and
// the agent's end waits for it as for one. Any thread.
class TakeUnderWay {
  public:
    explicit TakeUnderWay(shell::AppHandle app);
    ~TakeUnderWay();
    TakeUnderWay(const TakeUnderWay&) = delete;
    TakeUnderWay& operator=(const TakeUnderWay&) = delete;

  private:
    shell::AppHandle app_;
};

// An insertion from its start until its outcome is recorded: the agent's end waits for it, and its text
// is its dictation's record meanwhile (the one it was given, else one of its own), for the next start
// when the end comes first. Blocking: the text goes to disk as it starts.
class InsertionUnderWay {
  public:
    InsertionUnderWay(shell::AppHandle app, const desktop::InsertPayload& payload, const InsertJob& job,
                      const WorkOwner& owner, std::shared_ptr<record::DictationRecord> record);
    ~InsertionUnderWay();
    InsertionUnderWay(const InsertionUnderWay&) = delete;
    InsertionUnderWay& operator=(const InsertionUnderWay&) = delete;

    // Right before the text is pasted or written into the page: from here it may be in the document.
    void about_to_write() const;

  private:
    shell::AppHandle app_;
    std::shared_ptr<record::DictationRecord> record_;
};

// ---- the pipeline
// A finished template recording, from the recorder's end to the inserted or kept text. `job` is the
// run's, registered as it stopped: under the consultation's id, else under the report of its own; the
// run finishes it as its last step. Blocking.
void process_recording(shell::AppHandle app, recorder::RecorderHandle handle, std::uint64_t record_ms,
                       Mode mode, WorkOwner owner, JobHandle job,
                       std::shared_ptr<record::DictationRecord> record);
// Blocking.
void process_recording_again(shell::AppHandle app, KeptRecording kept);
struct PipelineInput {
    std::string wav;
    std::optional<KeptRecording> kept;  // a retry
    std::uint64_t record_ms = 0;
    Mode mode;                                       // the recording's
    std::shared_ptr<std::atomic<bool>> job_settled;  // the background job's flag, if any
    // What the dictation belongs to: its consultation (none: a report of its own) and where it goes.
    WorkOwner owner;
    // That report of its own, fixed with the run's job; a fresh one when empty.
    std::string report_id;
    // The recording's item in the ledger, held until the run has kept or written what it owes.
    LedgerHold audio_ledger;
    // The dictation's record: its item is the run's recording, then its text.
    std::shared_ptr<record::DictationRecord> record;
};
// Blocking.
void dictation_pipeline(const shell::AppHandle& app, const config::AgentConfig& settings,
                        const api::ApiClient& client, PipelineInput input);

// The recordings whose upload failed beside a written dictation, for the account signed in: sent again
// to their report, each on a task of its own. The refresh loop calls it at every pass. Blocking.
void send_kept_uploads(const shell::AppHandle& app);

// ---- report and kept-text actions
// For the press that `owner` fixed (gate::at_press): inserted only where it is still in front. Any thread.
void insert_last_report(const shell::AppHandle& app, std::optional<std::string> report_id, WorkOwner owner);
// The press of « Insérer le rapport » or its shortcut: the open consultation's report, chosen while its
// jobs still write it; else the report asked for (none: the newest finished one). Any thread.
void press_insert_report(const shell::AppHandle& app, std::optional<std::string> report_id);
// Any thread.
void generate_report(const shell::AppHandle& app);
// Any thread.
void write_normal_exam(const shell::AppHandle& app, std::optional<std::string> card_id);
// Any thread.
void insert_pending(const shell::AppHandle& app);
// After a kept text was inserted by hand: the service's copy of the report becomes that text, unless the
// report holds a text other than the card's draft (`drafted`), which it then goes beside. Blocking.
void after_manual_insert(const shell::AppHandle& app, const WorkOwner& owner, const std::string& report_id,
                         const std::string& text, std::optional<std::string> drafted = std::nullopt);
// Any thread.
ReportFont report_style(const shell::AppHandle& app);
// The language of the template list, "fr" when it names none. Any thread.
std::string report_language(const shell::AppHandle& app);
// What a generation writes the report from: a dictation's words, or the template's normal exam.
enum class ReportSource { Dictation, NormalExam };
// A generation with the flow's timing; `exists`: the report is already on the service.
report::GenerationJob generation_job(bool exists, std::vector<api::Note> notes, ReportSource source);

// The tasks behind those actions. Blocking.
void last_report(shell::AppHandle app, api::ApiClient client, std::optional<std::string> report_id,
                 std::string label, WorkOwner owner);
// Blocking.
void rewrite_report(JobHandle job, shell::AppHandle app, const WorkOwner& owner, std::string report_id,
                    api::ApiClient client, ReportTemplate report_template, std::string card_id);
// For the consultation open and the exam shown when it was asked for: inserted only while both still
// are, else kept on a card; `record` its item from the press. Blocking.
void normal_exam_report(shell::AppHandle app, std::string card_id, ReportTemplate report_template,
                        WorkOwner owner, std::shared_ptr<record::DictationRecord> record = nullptr);
// Queues a write of the report behind the saves of it still running: `save` runs once the earlier
// ones ended, so an older save never lands after a newer one. Any thread.
void queue_report_save(const shell::AppHandle& app, const std::string& report_id,
                       std::move_only_function<void()> save);

}  // namespace tavorin::flow
