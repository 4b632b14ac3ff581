// A finished template recording: its WAV transcribed, uploaded beside the transcription, the report
// written by the service or the raw transcript inserted and saved, and every failure shown with what
// it keeps.
#include <fmt/format.h>

#include "app/agent/agent.h"
#include "app/dictation/flow.h"
#include "app/ledger/ledger.h"
#include "app/owner/gate.h"
#include "app/record/dictation_record.h"
#include "app/widget/widget.h"
#include "core/base/ids.h"
#include "core/base/log.h"
#include "core/base/wav.h"
#include "core/service/report.h"
#include "core/service/report_ops.h"
#include "core/service/transcriber.h"

namespace tavorin::flow {
namespace {

constexpr std::string_view kTarget = "tavorin_agent::flow";
constexpr std::string_view kTranscriptionFailed =
    "Transcription échouée : {}. L'enregistrement est conservé : « Réessayer ».";
constexpr std::string_view kGenerationFailed =
    "Rédaction « {} » échouée : {}. Transcription conservée ci-dessous.";
constexpr std::string_view kRawTitle = "Agent desktop · Dictée brute";

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point start) {
    return whole_ms(Clock::now() - start);
}

// Where the dictation's audio stands on the service during a run.
struct DictationAudio {
    enum class Kind { None, Uploading, Stored };
    Kind kind = Kind::None;
    tasks::Task<std::optional<std::string>> upload;  // Uploading
    std::optional<std::string> path;                 // Stored
};

std::optional<std::string> upload_dictation_audio(const api::ReportWrite& to, const std::string& wav,
                                                  const std::string& audio_id) {
    auto stored = api::upload_audio(to, wav, audio_id);
    if (!stored) {
        log::warn(kTarget, "audio upload: {}", stored.error().text());
        return std::nullopt;
    }
    return std::move(*stored);
}

// The storage path once the upload ended; none when it failed or never ended in time.
std::optional<std::string> audio_path(const DictationAudio& audio) {
    switch (audio.kind) {
        case DictationAudio::Kind::None:
            return std::nullopt;
        case DictationAudio::Kind::Stored:
            return audio.path;
        case DictationAudio::Kind::Uploading: {
            auto done = audio.upload.wait_for(timing.get().task_wait);
            return done ? *done : std::nullopt;
        }
    }
    return std::nullopt;
}

constexpr std::string_view kUploadKind = "upload";

// An upload that failed beside a dictation written on the service: kept on disk, for the account it was
// made under, until it is sent again to its report.
void keep_upload(const std::optional<std::string>& account, const std::string& report_id,
                 const api::AudioTake& take, const std::string& transcript, const std::string& language,
                 std::string wav) {
    if (!account || wav.empty()) {
        return;
    }
    json::Json record = {{"kind", kUploadKind},
                         {"account", *account},
                         {"reportId", report_id},
                         {"take",
                          {{"id", take.id},
                           {"createdAt", take.created_at},
                           {"startedAt", take.started_at},
                           {"durationMs", take.duration_ms}}},
                         {"transcript", transcript},
                         {"language", language}};
    if (ledger::put_named(fmt::format("{}-{}", kUploadKind, ledger::new_item_id()), std::move(record),
                          std::move(wav))) {
        log::info(kTarget, "audio upload: kept to be sent again");
    }
}

struct RawSave {
    shell::AppHandle app;
    api::ReportWrite to;
    std::string transcript;
    bool exists = false;
    std::vector<api::Note> notes;
    api::AudioTake take;
    std::string language;
    bool holds_context = false;
    DictationAudio audio;
    std::optional<JobHandle> job;
    LedgerHold audio_ledger;  // the recording stays on disk until its words are saved
    std::optional<std::string> account;
    std::string wav;  // while its upload runs: kept again when it fails
};

// The raw transcript stored on the service: a new report of its own, or, for a report that exists,
// a note (or the audio record) beside what it holds. An existing report's written text is never
// replaced by the raw words.
void save_raw_dictation(RawSave save) {
    std::optional<std::string> path = audio_path(save.audio);
    const api::ReportWrite& to = save.to;
    const std::string& report_id = to.report_id();
    api::Done done;
    auto current = api::read_report_content(to.client(), report_id);
    // A failed read says nothing of what the report holds: nothing is written over it. A report the
    // service does not know (404) is one to create.
    if (!current && current.error().status() != 404) {
        log::warn(kTarget, "dictation not recorded in Tavorin: {}", current.error().text());
        return;
    }
    bool has_text = current && current->kind == api::ReportText::Kind::Text;
    if (save.exists || has_text) {
        if (!path) {
            done = api::update_report_attachments(to, {api::Note::create(save.transcript)}, {});
        }
        if (done && !has_text) {
            done = api::set_report_content(to, save.transcript);
        }
    } else {
        std::string created_at = now_rfc3339();
        auto attachments = api::notes_attachments_json(
            save.notes, path ? std::nullopt : std::optional<std::string>(save.transcript), created_at);
        done = api::save_new_report(to, kRawTitle, save.transcript, attachments);
    }
    if (done && path) {
        done = api::set_report_audio(to, save.take, *path, save.transcript, save.language);
    }
    if (!done) {
        log::warn(kTarget, "dictation not recorded in Tavorin: {}", done.error().text());
        return;
    }
    if (!path && save.audio.kind == DictationAudio::Kind::Uploading) {
        keep_upload(save.account, report_id, save.take, save.transcript, save.language, std::move(save.wav));
    }
    if (save.holds_context) {
        consultations().report_written(save.app, report_id);
    }
    job_wrote(save.app, report_id);
}

}  // namespace

void queue_report_save(const shell::AppHandle& app, const std::string& report_id,
                       std::move_only_function<void()> save) {
    const std::chrono::milliseconds wait = timing.get().task_wait;
    auto waiters = app.state<Agent>().save_waiters.lock();
    std::erase_if(*waiters, [](const auto& entry) { return entry.second.ready(); });
    tasks::Task<void> before;
    if (auto found = waiters->find(report_id); found != waiters->end()) {
        before = found->second;
    }
    (*waiters)[report_id] = tasks::spawn([before, save = std::move(save), wait]() mutable {
        if (before.valid() && !before.wait_for(wait)) {
            log::warn(kTarget, "report saved before an earlier save of it ended");
        }
        save();
    });
}

void process_recording(shell::AppHandle app, recorder::RecorderHandle handle, std::uint64_t record_ms,
                       Mode mode, WorkOwner owner, JobHandle job, record::Record record) {
    // Where the stop left the doctor: the page is read first, before anything else can change it.
    gate::fix_page(owner);
    if (mode.kind == Mode::Kind::Template) {
        gate::fix_practice_context(owner);  // a report may go into the practice system's titled fields
    }
    // With a consultation the stop gave the widget back at once: a new dictation may run by now.
    const bool background = owner.consultation.has_value();
    auto finished = recorder::finish_live(std::move(handle));
    if (!finished) {
        microphone_failed(app, finished.error(), record_ms, mode_text(mode), background);
        return;
    }
    std::optional<std::string> wav = std::move(finished->wav);
    if (finished->stream_error) {
        log::warn(kTarget, "recording cut by its stream, kept and not sent: {}", *finished->stream_error);
        keep_for_retry(
            app, unsent_recording(std::move(*wav), record_ms, std::move(mode), std::move(owner), record),
            InsertionOutcome::FailedMicrophone, fmt::format(kPartialRecording, *finished->stream_error),
            background);
        return;
    }
    double seconds = wav->size() < 44 ? 0.0 : static_cast<double>(wav->size() - 44) / 32000.0;
    log::info(kTarget, "WAV: {} bytes ≈ {:.1f} s for {} ms recorded", wav->size(), seconds, record_ms);
    if (wav->size() <= wav::kHeaderSize) {
        // Nothing to transcribe and nothing worth a « Réessayer »: the take ends here, its record with it.
        microphone_failed(app, fmt::format(kNothingRecorded, kNoSound), record_ms, mode_text(mode),
                          background);
        return;
    }

    config::AgentConfig settings = config::load();
    auto client = service_client(settings);
    if (!client) {
        // Signed out (or the token unreadable) after the recording ended: it waits for « Réessayer ».
        keep_for_retry(
            app, unsent_recording(std::move(*wav), record_ms, std::move(mode), std::move(owner), record),
            InsertionOutcome::FailedMicrophone, kNotSignedIn, background);
        return;
    }
    // Only a consultation's job waits in its panel until the transcript is there.
    auto settled = owner.consultation ? job.settled() : nullptr;
    dictation_pipeline(app, settings, *client,
                       PipelineInput{.wav = std::move(*wav),
                                     .kept = std::nullopt,
                                     .record_ms = record_ms,
                                     .mode = std::move(mode),
                                     .job_settled = std::move(settled),
                                     .owner = std::move(owner),
                                     .report_id = job.report_id(),
                                     .record = std::move(record)});
    // A report chosen while this run wrote it is inserted now, when no other job of it still runs.
    job.finish();
}

void process_recording_again(shell::AppHandle app, KeptRecording kept) {
    config::AgentConfig settings = config::load();
    auto client = service_client(settings);
    if (!client) {
        keep_for_retry(app, std::move(kept), InsertionOutcome::FailedMicrophone, kNotSignedIn, kInFront);
        return;
    }
    std::string wav = kept.wav;
    std::uint64_t record_ms = kept.record_ms;
    Mode mode = kept.mode;
    WorkOwner owner = kept.owner;
    // The kept recording's item is the retry's record until its new outcome.
    record::Record record = record::DictationRecord::adopt(kept.ledger, kept);
    dictation_pipeline(app, settings, *client,
                       PipelineInput{.wav = std::move(wav),
                                     .kept = std::move(kept),
                                     .record_ms = record_ms,
                                     .mode = std::move(mode),
                                     .job_settled = nullptr,
                                     .owner = std::move(owner),
                                     .record = std::move(record)});
}

namespace {

// What the steps of one run share.
struct Run {
    const shell::AppHandle& app;
    const config::AgentConfig& settings;
    const api::ApiClient& client;
    PipelineInput input;
    Consultations ports = consultations();
    const std::string language = report_language(app);
    const bool retry = input.kept.has_value();
    std::string report_id;
    api::AudioTake take;
    std::optional<std::string> kept_path;  // where a retry's recording is stored already
    std::uint32_t failed_before = 0;       // a retry's failed transcriptions
    LedgerHold audio_ledger;
    bool holds_context = false;  // its consultation is listed: the run reads and marks it
    // The recording's own mode decides, never the one picked since.
    bool background = false;
    // A consultation no longer listed still has its report on the service: it is never created again.
    bool exists = false;
    std::vector<api::Note> notes;  // a new consultation's, for the report created with it
    DictationAudio audio;
    InsertJob job;
    std::optional<std::string> account;  // once transcribed
    bool upload_failed = false;          // the report was written without its audio
    // The writes into the run's report, through the gate: refused when the client is another account's
    // or the report is not the one of the dictation's consultation.
    std::expected<api::ReportWrite, api::ApiError> to = std::unexpected(api::ApiError{});
    const Mode& mode() const { return input.mode; }
};

// The run's report and take: a retry's own, else fresh ones in its consultation's report (or one of its
// own). The recording stays on disk for the whole run: a run cut short by the agent's end, a crash or a
// kill leaves it to the next start, with the road a retry takes.
void fix_report_and_take(Run& run) {
    PipelineInput& input = run.input;
    run.audio_ledger = std::move(input.audio_ledger);
    if (run.retry) {
        run.report_id = input.kept->report_id;
        run.take = input.kept->take;
        run.kept_path = input.kept->storage_path;
        run.failed_before = input.kept->failed;
        if (!run.audio_ledger) {
            run.audio_ledger = ledger::keep_recording(*input.kept);
        }
        input.kept.reset();  // the run works on its own copy of the WAV
        return;
    }
    run.report_id = input.owner.consultation.value_or(input.report_id.empty() ? new_id() : input.report_id);
    run.take = api::AudioTake::create(input.record_ms);
    if (!run.audio_ledger) {
        KeptRecording kept{.wav = input.wav,
                           .report_id = run.report_id,
                           .take = run.take,
                           .storage_path = std::nullopt,
                           .record_ms = input.record_ms,
                           .mode = run.mode(),
                           .owner = input.owner};
        // The dictation's own item, else one of the run's.
        run.audio_ledger =
            input.record && input.record->stopped(kept) ? input.record->hold() : ledger::keep_recording(kept);
    }
}

// A dictation made in a consultation goes into that consultation's report, open or not by now; the
// consultation open meanwhile is another patient's.
void read_consultation(Run& run) {
    const std::optional<std::string>& consultation = run.input.owner.consultation;
    std::optional<ConsultationContext> context;
    if (consultation) {
        context = run.ports.context_of(run.app, *consultation);
    }
    run.holds_context = context.has_value();
    run.background = consultation && run.mode().kind == Mode::Kind::Template;
    run.exists = run.holds_context ? context->exists_on_service : consultation.has_value();
    if (run.holds_context && !run.exists) {
        run.notes = context->notes;
    }
}

// The retry showed Transcribing; the consultation's panel carries the dictation from here, as it does
// for a first run, and the widget is free again.
void free_widget_for_background_retry(const Run& run) {
    if (run.retry && run.background) {
        (void)widget::set_phase_if(run.app, AgentPhase::transcribing("Tavorin"),
                                   AgentPhase::idle());  // a phase set since stays
    }
}

void start_audio_upload(Run& run) {
    if (run.kept_path) {
        run.audio.kind = DictationAudio::Kind::Stored;
        run.audio.path = run.kept_path;
    } else if (run.settings.keep_audio && run.to) {
        // A first run, or a retry of a recording never stored (kept unsent, or its upload failed).
        run.audio.kind = DictationAudio::Kind::Uploading;
        run.audio.upload = tasks::spawn([to = *run.to, wav = run.input.wav, audio_id = run.take.id] {
            return upload_dictation_audio(to, wav, audio_id);
        });
    }
}

// A failure card of the run: at once, or for a run in the background held until the widget is free;
// false when it could not even be held.
bool show_or_hold(const Run& run, HeldFailure failure) {
    if (!run.background) {
        (void)show_kept(run.app, failure, kShowAtOnce);  // at once: always shown
        return true;
    }
    return hold_failure(run.app, std::move(failure));
}

// The recording kept on its card for « Réessayer », with its upload when it ended.
void keep_untranscribed(Run& run, const std::string& reason) {
    record_outcome(run.app, InsertionOutcome::FailedTranscription, run.job);
    std::optional<std::string> path = audio_path(run.audio);
    const std::uint32_t failed = run.failed_before + 1;
    HeldFailure failure{.message = fmt::format(kTranscriptionFailed, failed_again(failed, reason)),
                        .kept = KeptRecording{.wav = std::move(run.input.wav),
                                              .report_id = run.report_id,
                                              .take = run.take,
                                              .storage_path = std::move(path),
                                              .record_ms = run.input.record_ms,
                                              .mode = run.mode(),
                                              .owner = run.input.owner,
                                              .ledger = std::move(run.audio_ledger),
                                              .failed = failed}};
    if (!show_or_hold(run, std::move(failure))) {
        log::warn(kTarget, "dictée en arrière-plan : message non affiché, pastille occupée");
    }
}

// The recording's words; none when the transcription failed and the recording waits on its card.
std::optional<std::string> transcribe_recording(Run& run) {
    const Clock::time_point start = Clock::now();
    run.job = InsertJob{
        .mode = mode_text(run.mode()), .report_id = run.report_id, .record_ms = run.input.record_ms};
    auto transcript = transcriber::transcribe(run.client, run.input.wav, {}, timing.get().transcription);
    if (!transcript) {
        run.job.transcribe_ms = ms_since(start);
        keep_untranscribed(run, transcript.error().user_text());
        return std::nullopt;
    }
    // Only the upload keeps a copy of the audio from here on, and this run while it may fail.
    if (run.audio.kind != DictationAudio::Kind::Uploading) {
        std::string().swap(run.input.wav);
    }
    run.account = config::account_of(run.settings);
    run.job.transcribe_ms = ms_since(start);
    return std::move(*transcript);
}

// A consultation's job waits in its panel until the transcript is there.
void add_transcript_to_panel(const Run& run, const std::string& transcript) {
    if (run.input.job_settled) {
        run.ports.add_audio(run.app, run.report_id, run.take, transcript);
        run.input.job_settled->store(true);
        widget::refresh(run.app);
    }
}

// The report written by the service in the report's turn, with the recording when its upload ended
// well (a failed one stored nothing there).
report::Result generate_report(Run& run, const std::optional<tasks::FifoLock::Guard>& turn,
                               const ReportTemplate& report_template, const std::string& transcript) {
    const Clock::time_point start = Clock::now();
    report::Result written = std::unexpected(api::ApiError{api::ApiError::Other{std::string(kReportBusy)}});
    if (!run.to) {
        written = std::unexpected(run.to.error());
    } else if (turn) {
        std::optional<report::Recording> recording;
        if (auto path = audio_path(run.audio)) {
            recording = report::Recording{run.take, std::move(*path)};
        }
        run.upload_failed = !recording && run.audio.kind == DictationAudio::Kind::Uploading;
        if (run.input.record) {
            (void)run.input.record->sending();  // from here the service may have written the report
        }
        written = report::create_and_generate(*run.to, transcript, run.language, recording,
                                              generation_job(run.exists, run.notes, ReportSource::Dictation),
                                              report_template);
    }
    run.job.generate_ms = ms_since(start);
    return written;
}

// The words kept on the failure card, beside the report they could not be written into.
void keep_unwritten(const Run& run, const ReportTemplate& report_template, const api::ApiError& error,
                    const std::string& transcript) {
    record_outcome(run.app, InsertionOutcome::FailedGeneration, run.job);
    std::string reason = error.user_text();
    HeldFailure failure{.message = fmt::format(kGenerationFailed, report_template.name, reason),
                        .pending_text = transcript,
                        .report_id = run.report_id,
                        .owner = run.input.owner};
    if (!show_or_hold(run, std::move(failure))) {
        log::warn(kTarget, "dictée en arrière-plan : rédaction échouée ({}), pastille occupée", reason);
    }
}

// The report is written: its audio kept to be sent again when the upload failed, its consultation and
// its jobs told.
void mark_written(Run& run, const std::string& transcript) {
    if (run.upload_failed) {
        keep_upload(run.account, run.report_id, run.take, transcript, run.language, std::move(run.input.wav));
    }
    if (run.holds_context) {
        run.ports.report_written(run.app, run.report_id);
    }
    job_wrote(run.app, run.report_id);
}

void insert_written_report(Run& run, const std::string& written) {
    if (!run.background) {
        spawn_insertion(run.app, report_payload(run.app, written), std::move(run.job), run.input.owner,
                        std::nullopt, run.input.record);
    } else if (run.ports.is_radiology_account(run.app) && run.ports.current_id(run.app) == run.report_id) {
        // Only where the dictation's stop left the doctor, while its consultation is the open one:
        // another patient's record is in front otherwise.
        insert_last_report(run.app, run.report_id, run.input.owner);
    }
}

// A template's road: the report written by the service from the words and inserted, or the words kept.
void write_report(Run& run, const ReportTemplate& report_template, const std::string& transcript) {
    if (!run.background) {
        widget::set_phase(run.app, AgentPhase::generating(report_template.name));
    }
    // Dictations and rewrites of one report write it one after the other, to the last step.
    std::optional<tasks::FifoLock::Guard> turn = report_turn(run.app, run.report_id);
    report::Result written = generate_report(run, turn, report_template, transcript);
    if (!written) {
        keep_unwritten(run, report_template, written.error(), transcript);
        return;
    }
    mark_written(run, transcript);
    insert_written_report(run, *written);
}

// The raw words stored on the service. The save is a job of its own, inserted text or not, so that the
// agent's end waits for it too.
void queue_raw_save(Run& run, std::string transcript) {
    if (!run.to) {
        log::warn(kTarget, "dictation not recorded in Tavorin: {}", run.to.error().text());
        return;
    }
    std::optional<JobHandle> save_job(register_job(run.app, run.report_id));
    save_job->settle();
    RawSave save{.app = run.app,
                 .to = *run.to,
                 .transcript = std::move(transcript),
                 .exists = run.exists,
                 .notes = std::move(run.notes),
                 .take = run.take,
                 .language = run.language,
                 .holds_context = run.holds_context,
                 .audio = std::move(run.audio),
                 .job = std::move(save_job),
                 .audio_ledger = std::move(run.audio_ledger),
                 .account = run.account,
                 .wav = std::move(run.input.wav)};
    queue_report_save(run.app, run.report_id,
                      [save = std::move(save)]() mutable { save_raw_dictation(std::move(save)); });
}

// The road without a template: the raw words inserted (a run in the background inserts nothing) and saved.
void insert_and_save_transcript(Run& run, std::string transcript) {
    if (!run.background) {
        // Its own item: the recording's stays until the raw save has sent it.
        spawn_insertion(run.app, transcript_payload(run.app, transcript), run.job, run.input.owner);
    }
    queue_raw_save(run, std::move(transcript));
}

}  // namespace

void dictation_pipeline(const shell::AppHandle& app, const config::AgentConfig& settings,
                        const api::ApiClient& client, PipelineInput input) {
    Run run{.app = app, .settings = settings, .client = client, .input = std::move(input)};
    fix_report_and_take(run);
    run.to = gate::report_write(run.input.owner, run.client, run.report_id);
    read_consultation(run);
    free_widget_for_background_retry(run);
    start_audio_upload(run);
    std::optional<std::string> transcript = transcribe_recording(run);
    if (!transcript) {
        return;
    }
    add_transcript_to_panel(run, *transcript);
    if (run.mode().kind == Mode::Kind::Template && run.mode().report_template) {
        write_report(run, *run.mode().report_template, *transcript);
        return;
    }
    insert_and_save_transcript(run, std::move(*transcript));
}

void send_kept_uploads(const shell::AppHandle& app) {
    std::optional<std::string> account = ledger::account_now();
    for (const ledger::Listed& item : ledger::named_for_account(kUploadKind, account)) {
        const json::Json* recorded = json::member(item.record, "take");
        std::string report_id = json::string_or(item.record, "reportId");
        if (!recorded || !recorded->is_object() || report_id.empty() || item.audio_bytes == 0) {
            continue;
        }
        api::AudioTake take;
        take.id = json::string_or(*recorded, "id");
        take.created_at = json::string_or(*recorded, "createdAt");
        take.started_at = json::string_or(*recorded, "startedAt");
        if (const json::Json* ms = json::member(*recorded, "durationMs"); ms && ms->is_number_unsigned()) {
            take.duration_ms = ms->get<std::uint64_t>();
        }
        ledger::send_named(item.id, [app, account, report_id, take, item,
                                     transcript = json::string_or(item.record, "transcript"),
                                     language = json::string_or(item.record, "language", "fr")] {
            // The settings may wait on the Secret Service: never on the caller's thread.
            config::AgentConfig settings = config::load();
            std::optional<api::ApiClient> client = service_client(settings);
            if (!client) {
                return false;
            }
            // The audio goes only to its own report, with the account it was made under.
            auto to = gate::report_write(WorkOwner{.account = account, .consultation = report_id}, *client,
                                         report_id);
            if (!to) {
                return false;
            }
            // Read only for its send, never at every pass for every recording kept.
            std::optional<std::string> wav = ledger::named_audio(item);
            if (!wav) {
                return false;
            }
            auto path = api::upload_audio(*to, *wav, take.id);
            if (!path) {
                log::warn(kTarget, "audio upload sent again: {}", path.error().text());
                return false;
            }
            auto linked = api::set_report_audio(*to, take, *path, transcript, language);
            if (!linked) {
                log::warn(kTarget, "audio upload sent again: {}", linked.error().text());
            }
            return linked.has_value();
        });
    }
}

}  // namespace tavorin::flow
