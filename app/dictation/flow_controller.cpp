// The dictation gesture: start, stop, pause, cancel and retry of a recording, and its time limit.
#include <fmt/format.h>

#include <thread>

#include "app/agent/agent.h"
#include "app/dictation/flow.h"
#include "app/live/live.h"
#include "app/login_update/login.h"
#include "app/main/shortcuts.h"
#include "app/owner/gate.h"
#include "app/record/dictation_record.h"
#include "app/widget/widget.h"
#include "core/base/ids.h"
#include "core/base/log.h"
#include "core/base/tasks.h"

namespace tavorin::flow {
namespace {

constexpr std::string_view kTarget = "tavorin_agent::flow";
constexpr std::string_view kNoWatchdog = "Enregistrement impossible : la durée ne peut pas être surveillée";

using Clock = std::chrono::steady_clock;

// "5 min" for whole minutes, else seconds.
std::string duration_words(std::chrono::milliseconds limit) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return seconds >= 60 && seconds % 60 == 0 ? fmt::format("{} min", seconds / 60)
                                              : fmt::format("{} s", seconds);
}

// The press that comes just after a stop at the limit was meant as the doctor's stop: it takes the
// mark and starts nothing.
bool press_after_limit(const shell::AppHandle& app) {
    std::optional<Clock::time_point> stopped = app.state<Agent>().limit_stop.take();
    return stopped && Clock::now() - *stopped < timing.get().limit_press_grace;
}

InsertJob failure_job(const Mode& mode, std::uint64_t record_ms) {
    return InsertJob{.mode = mode_text(mode), .record_ms = record_ms};
}

// Marks the recording of `since` as being ended; only the first stop or cancel of a recording gets it,
// a second one gets none and does nothing.
std::optional<ActiveRecording> claim_recording(Agent& agent, Clock::time_point since) {
    auto active = agent.active_recording.lock();
    if (!*active || (*active)->since != since || (*active)->ending) {
        return std::nullopt;
    }
    (*active)->ending = true;
    return **active;
}

void release_recording(Agent& agent, Clock::time_point since) {
    auto active = agent.active_recording.lock();
    if (*active && (*active)->since == since) {
        active->reset();
    }
}

// The audio of a claimed recording thrown away: the live take cancelled, or the recorder.
void discard_recording(const shell::AppHandle& app, Clock::time_point since, const Mode& mode) {
    Agent& agent = app.state<Agent>();
    unregister_escape(app);
    if (mode.kind != Mode::Kind::Template) {
        live::cancel_take(app);
    } else {
        // Held during the cancel, so no new recording's handle can be stored in between.
        auto held = agent.recorder.lock();
        if (*held) {
            recorder::cancel(std::move(**held));
            held->reset();
        }
    }
    release_recording(agent, since);
}

// A failure card that offered « Réessayer » is about to be replaced by a new recording: its recording
// waits and comes back once the widget is free, instead of being dropped with the card.
void keep_displaced_recording(const shell::AppHandle& app) {
    if (auto displaced = shown_kept_recording(app)) {
        app.state<Agent>().retry.set(std::nullopt);
        hold_for_later(app, std::move(*displaced));
    }
}

// A recording that cannot go on its way (not signed in any more at stop, no thread to send it):
// finished and kept with the failure, so that « Réessayer » sends it later.
void keep_unsent(const shell::AppHandle& app, recorder::RecorderHandle handle, std::uint64_t record_ms,
                 Mode mode, WorkOwner owner, InsertionOutcome outcome, std::string_view message,
                 const record::Record& record) {
    auto finished = recorder::finish_live(std::move(handle));
    if (!finished) {
        microphone_failed(app, finished.error(), record_ms, mode_text(mode), kInFront);
        return;
    }
    // A recording cut by its stream is kept as partial, whatever else kept it.
    std::string said(message);
    if (finished->stream_error) {
        outcome = InsertionOutcome::FailedMicrophone;
        said = fmt::format(kPartialRecording, *finished->stream_error);
    }
    keep_for_retry(
        app, unsent_recording(std::move(finished->wav), record_ms, std::move(mode), std::move(owner), record),
        outcome, said, kInFront);
}

bool stream_failed(const shell::AppHandle& app) {
    auto held = app.state<Agent>().recorder.lock();
    return *held && (*held)->fault && (*held)->fault->failed();
}

void start_recording(const shell::AppHandle& app) {
    Agent& agent = app.state<Agent>();
    if (!signed_in()) {
        if (agent.pending_sign_in.lock()->has_value()) {
            // The card being replaced may keep a recording (stopped while signed out): it waits.
            keep_displaced_recording(app);
            widget::set_phase(app, AgentPhase::signing_in());
        } else {
            login::start(app);
        }
        return;
    }
    Consultations ports = consultations();
    ports.commit_note_edit(app);
    // Left before the mode is read: leaving takes back the mode another exam's template set.
    ports.leave_another_exam(app);

    const Mode mode = current_mode(app);
    std::expected<void, std::string> started;
    WorkOwner owner;
    record::Record record;
    if (mode.kind != Mode::Kind::Template) {
        started = live::start_take(app, mode);
    } else {
        if (!ports.current_id(app)) {
            ports.ensure_exam_consultation(app);
            if (!ports.current_id(app)) {
                ports.start(app, "");
            }
        }
        // The recording belongs to the consultation it was started in, whatever is open once it stops.
        owner = gate::owner_now(app);
        // On disk before the first sample: a crash from here on leaves the recording to the next start.
        record = record::DictationRecord::begin(mode, owner);
        auto handle = recorder::start(record->sink(), capture());
        if (handle) {
            // A handle still there is dropped, which ends its capture like a cancel.
            agent.recorder.set(std::move(*handle));
        } else {
            started = std::unexpected(handle.error());
        }
    }
    keep_displaced_recording(app);
    if (!started) {
        record_outcome(app, InsertionOutcome::FailedMicrophone, failure_job(mode, 0));
        widget::set_phase(app, AgentPhase::failed(started.error()));
        return;
    }

    const Clock::time_point since = Clock::now();
    agent.pause.set(PauseRecord{});
    agent.active_recording.set(ActiveRecording{since, mode, false, std::move(owner), std::move(record)});
    register_escape(app);
    widget::set_phase(app, AgentPhase::recording(since));
    if (!tasks::start_detached([app, since] { recording_watchdog_thread(app, since); },
                               "the recording watchdog")) {
        // Without its limit the recording could run for ever: it is ended before anything was said.
        if (claim_recording(agent, since).has_value()) {
            discard_recording(app, since, mode);
            record_outcome(app, InsertionOutcome::FailedMicrophone, failure_job(mode, 0));
            widget::set_phase(app, AgentPhase::failed(std::string(kNoWatchdog)));
        }
    }
}

}  // namespace

std::chrono::steady_clock::duration recording_elapsed(const shell::AppHandle& app, Clock::time_point since) {
    return app.state<Agent>().pause.lock()->elapsed_since(since, Clock::now());
}

std::uint64_t whole_ms(std::chrono::steady_clock::duration duration) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::optional<Mode> recording_mode(const shell::AppHandle& app) {
    auto active = app.state<Agent>().active_recording.get();
    if (!active) {
        return std::nullopt;
    }
    return active->mode;
}

void register_escape(const shell::AppHandle& app) {
    // Registered while a recording runs, so Escape reaches the cancel from any application. Taken
    // already, or no shortcut service: the recording goes on without it.
    (void)app.post([](shell::App& ui) { (void)ui.register_shortcut(main::kEscape); });
}

void unregister_escape(const shell::AppHandle& app) {
    (void)app.post(
        [](shell::App& ui) { (void)ui.unregister_shortcut(main::kEscape); });  // not held: nothing to undo
}

void toggle_dictation(const shell::AppHandle& app) {
    if (press_after_limit(app) && phase(app).kind != AgentPhase::Kind::Recording) {
        log::info(kTarget, "press just after the recording's limit: no new recording");
        return;
    }
    if (auto status = inline_status(app)) {
        if (status->phase == InlineStatus::Phase::Recording) {
            stop_inline(app);
            return;
        }
        if (status->phase == InlineStatus::Phase::Transcribing) {
            return;
        }
    }
    AgentPhase current = phase(app);
    switch (current.kind) {
        case AgentPhase::Kind::Idle:
        case AgentPhase::Kind::SigningIn:
        case AgentPhase::Kind::Done:
        case AgentPhase::Kind::Notice:
        case AgentPhase::Kind::Exam:
            start_recording(app);
            return;
        case AgentPhase::Kind::Failed:
            if (!current.pending_text) {
                start_recording(app);
            } else if (keyboard_granted.load()) {
                start_inline(app);
            } else if (auto held = shown_text_of_another(app); held || (held = shown_text_maybe_done(app))) {
                // Another patient's or exam's text, or one that may be in the document already: a new
                // dictation for what is in front, the card waiting for the widget to be free again.
                app.state<Agent>().retry.set(std::nullopt);  // it goes with the held card
                hold_for_later(app, std::move(*held));
                start_recording(app);
            } else {
                insert_pending(app);
            }
            return;
        case AgentPhase::Kind::Recording:
            stop_recording(app, current.since);
            return;
        case AgentPhase::Kind::Transcribing:
        case AgentPhase::Kind::Generating:
        case AgentPhase::Kind::Loading:
        case AgentPhase::Kind::Inserting:
            return;
    }
}

void stop_recording(const shell::AppHandle& app, Clock::time_point since, bool at_window) {
    Agent& agent = app.state<Agent>();
    std::optional<ActiveRecording> claimed = claim_recording(agent, since);
    if (!claimed) {
        return;
    }
    std::optional<Mode> mode = claimed->mode;
    unregister_escape(app);
    if (mode->kind != Mode::Kind::Template) {
        live::end_take(app, since);
        release_recording(agent, since);
        return;
    }
    release_recording(agent, since);
    std::optional<recorder::RecorderHandle> handle = agent.recorder.take();
    if (!handle) {
        return;
    }
    std::uint64_t record_ms = whole_ms(recording_elapsed(app, since));
    // The stop says where the text goes: the window in front now.
    WorkOwner owner = std::move(claimed->owner);
    if (at_window) {
        owner.destination.window = gate::at_press(app).destination.window;
    }
    const std::optional<std::string> consultation = owner.consultation;
    record::Record record = std::move(claimed->record);

    if (!signed_in()) {
        widget::set_phase(app, AgentPhase::transcribing("Tavorin"));
        auto started = tasks::try_spawn(
            std::move(*handle), [app, record_ms, mode = *mode, owner, record](recorder::RecorderHandle h) {
                keep_unsent(app, std::move(h), record_ms, mode, owner, InsertionOutcome::FailedMicrophone,
                            kNotSignedIn, record);
            });
        if (!started) {
            keep_unsent(app, std::move(started.error()), record_ms, std::move(*mode), owner,
                        InsertionOutcome::FailedMicrophone, kNotSignedIn, record);
        }
        return;
    }

    // Every run is a job, so that the agent's end waits for it; one without a consultation writes a
    // report of its own, which no panel lists as waiting.
    JobHandle job = register_job(app, consultation.value_or(new_id()));
    if (!consultation) {
        job.settle();
    }
    widget::set_phase(app, consultation ? AgentPhase::idle() : AgentPhase::transcribing("Tavorin"));
    // A refused thread takes the job with it: the recording then ends here as a shown failure.
    auto started =
        tasks::try_spawn(std::move(*handle), [app, record_ms, mode = *mode, owner, job = std::move(job),
                                              record](recorder::RecorderHandle h) mutable {
            process_recording(app, std::move(h), record_ms, std::move(mode), std::move(owner), std::move(job),
                              std::move(record));
        });
    if (!started) {
        // No thread for the recording's road: it is finished on this thread instead, never lost.
        keep_unsent(app, std::move(started.error()), record_ms, std::move(*mode), owner,
                    InsertionOutcome::FailedTranscription, kTryAgainLater, record);
    }
}

void cancel(const shell::AppHandle& app) {
    if (auto status = inline_status(app); status && status->phase == InlineStatus::Phase::Recording) {
        cancel_inline(app);
        return;
    }
    AgentPhase current = phase(app);
    if (current.kind != AgentPhase::Kind::Recording) {
        return;
    }
    Agent& agent = app.state<Agent>();
    std::optional<ActiveRecording> claimed = claim_recording(agent, current.since);
    if (!claimed) {
        return;
    }
    std::optional<Mode> mode = claimed->mode;
    discard_recording(app, current.since, *mode);
    std::uint64_t record_ms = whole_ms(recording_elapsed(app, current.since));
    record_outcome(app, InsertionOutcome::Cancelled, failure_job(*mode, record_ms));
    widget::set_phase(app, AgentPhase::idle());
}

void microphone_failed(const shell::AppHandle& app, const std::string& message, std::uint64_t record_ms,
                       const std::string& mode, bool background) {
    record_outcome(app, InsertionOutcome::FailedMicrophone, InsertJob{.mode = mode, .record_ms = record_ms});
    if (background) {
        (void)hold_failure(app, HeldFailure{.message = message});  // shown now or when free
    } else {
        widget::set_phase(app, AgentPhase::failed(message));
    }
}

void toggle_pause(const shell::AppHandle& app) {
    Agent& agent = app.state<Agent>();
    AgentPhase current = phase(app);
    auto active = agent.active_recording.get();
    if (current.kind != AgentPhase::Kind::Recording || !active || active->since != current.since ||
        active->mode.kind != Mode::Kind::Template || !agent.recorder.lock()->has_value()) {
        return;
    }
    bool paused = false;
    {
        auto pause = agent.pause.lock();
        Clock::time_point now = Clock::now();
        if (!pause->pause_start) {
            pause->pause_start = now;
            paused = true;
        } else {
            pause->paused_total += now - *pause->pause_start;
            pause->pause_start.reset();
        }
    }
    {
        auto held = agent.recorder.lock();
        if (*held && (*held)->paused) {
            (*held)->paused->store(paused);
        }
    }
    widget::refresh(app);
}

void recording_watchdog_thread(shell::AppHandle app, Clock::time_point since) {
    const Timing t = timing.get();
    while (true) {
        std::this_thread::sleep_for(t.watchdog_tick);
        if (!(phase(app) == AgentPhase::recording(since))) {
            return;
        }
        // A stream that failed (the sound server gone) ends the recording now, as a stop does: what it
        // holds is then kept as partial instead of being sent.
        if (stream_failed(app)) {
            stop_recording(app, since);
            return;
        }
        if (recording_elapsed(app, since) >= t.recording_limit) {
            log::info(kTarget, "recording stopped at its limit of {} ms", t.recording_limit.count());
            app.state<Agent>().limit_stop.set(Clock::now());
            stop_recording(app, since);
            // Said where the doctor looks; a widget busy with the recording's road keeps what it shows.
            (void)widget::show_notice(
                app,
                AgentPhase::notice(fmt::format(
                    "Enregistrement arrêté : durée maximale de {} atteinte. La dictée est envoyée.",
                    duration_words(t.recording_limit))),
                t.limit_press_grace);
            return;
        }
    }
}

void retry_transcription(const shell::AppHandle& app) {
    if (!signed_in()) {
        // The card comes back with its recording: « Réessayer » once signed in.
        if (auto kept = widget::take_retry(
                app, [](const KeptRecording&) { return AgentPhase::failed(std::string(kNotSignedIn)); })) {
            keep_for_retry(app, std::move(*kept), InsertionOutcome::FailedMicrophone, kNotSignedIn, kInFront);
        }
        return;
    }
    // A recording made under another account than the one signed in now (one kept from an earlier run,
    // say) never goes with this account's session: it waits on its card for its own.
    bool other_account = false;
    std::optional<KeptRecording> kept = widget::take_retry(app, [&other_account](const KeptRecording& k) {
        other_account = k.owner.account && !gate::same_account(k.owner);
        if (other_account) {
            return AgentPhase::failed(kept_message(Moved::Account, k.owner));
        }
        return AgentPhase::transcribing(k.mode.kind != Mode::Kind::Template ? "direct" : "Tavorin");
    });
    if (!kept) {
        return;
    }
    if (other_account) {
        log::warn(kTarget, "retry refused: the recording belongs to another account");
        std::string message = kept_message(Moved::Account, kept->owner);
        keep_for_retry(app, std::move(*kept), InsertionOutcome::FailedTranscription, message, kInFront);
        return;
    }
    if (kept->mode.kind != Mode::Kind::Template) {
        // A streamed take's recording goes down the take's own road again.
        live::retry_take(app, std::move(*kept));
        return;
    }
    // A job for the run, held by its task, so that the agent's end waits for it; settled, as a retry
    // adds nothing to the consultation's panel.
    JobHandle job = register_job(app, kept->report_id);
    job.settle();
    auto started = tasks::try_spawn(std::move(*kept), [app, job = std::move(job)](KeptRecording k) {
        process_recording_again(app, std::move(k));
    });
    if (!started) {
        keep_for_retry(app, std::move(started.error()), InsertionOutcome::FailedTranscription, kTryAgainLater,
                       false);
    }
}

}  // namespace tavorin::flow
