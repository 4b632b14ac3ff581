// A finished template recording: its WAV transcribed, uploaded beside the transcription, the report
// written by the service or the raw transcript inserted and saved, and every failure shown with what
// it keeps.
#include <fmt/format.h>

#include "app/agent/agent.h"
#include "app/dictation/flow.h"
#include "app/ledger/ledger.h"
#include "app/owner/gate.h"
#include "app/widget/widget.h"
#include "core/base/ids.h"
#include "core/base/log.h"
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

std::optional<std::string> upload_dictation_audio(const api::ApiClient& client, const std::string& wav,
                                                  const std::string& report_id, const std::string& audio_id) {
    auto stored = api::upload_audio(client, wav, report_id, audio_id);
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
            auto done = audio.upload.wait_for(timing().task_wait);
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
    api::ApiClient client;
    std::string report_id;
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
    const api::ApiClient& client = save.client;
    api::Done done;
    auto current = api::read_report_content(client, save.report_id);
    // A failed read says nothing of what the report holds: nothing is written over it. A report the
    // service does not know (404) is one to create.
    if (!current && current.error().status() != 404) {
        log::warn(kTarget, "dictation not recorded in Tavorin: {}", current.error().text());
        return;
    }
    bool has_text = current && current->kind == api::ReportText::Kind::Text;
    if (save.exists || has_text) {
        if (!path) {
            done = api::update_report_attachments(client, save.report_id,
                                                  {api::Note::create(save.transcript)}, {});
        }
        if (done && !has_text) {
            done = api::set_report_content(client, save.report_id, save.transcript);
        }
    } else {
        std::string created_at = now_rfc3339();
        auto attachments = api::notes_attachments_json(
            save.notes, path ? std::nullopt : std::optional<std::string>(save.transcript), created_at);
        done = api::save_new_report(client, save.report_id, kRawTitle, save.transcript, attachments);
    }
    if (done && path) {
        done =
            api::set_report_audio(client, save.report_id, save.take, *path, save.transcript, save.language);
    }
    if (!done) {
        log::warn(kTarget, "dictation not recorded in Tavorin: {}", done.error().text());
        return;
    }
    if (!path && save.audio.kind == DictationAudio::Kind::Uploading) {
        keep_upload(save.account, save.report_id, save.take, save.transcript, save.language,
                    std::move(save.wav));
    }
    if (save.holds_context) {
        consultations().report_written(save.app, save.report_id);
    }
    job_wrote(save.app, save.report_id);
}

}  // namespace

void queue_report_save(const shell::AppHandle& app, const std::string& report_id,
                       std::move_only_function<void()> save) {
    const std::chrono::milliseconds wait = timing().task_wait;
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
                       Mode mode, WorkOwner owner, JobHandle job) {
    // Where the stop left the doctor: the page is read first, before anything else can change it.
    gate::fix_page(owner);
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
        keep_for_retry(app, unsent_recording(std::move(*wav), record_ms, std::move(mode), std::move(owner)),
                       InsertionOutcome::FailedMicrophone,
                       fmt::format(kPartialRecording, *finished->stream_error), background);
        return;
    }
    double seconds = wav->size() < 44 ? 0.0 : static_cast<double>(wav->size() - 44) / 32000.0;
    log::info(kTarget, "WAV: {} bytes ≈ {:.1f} s for {} ms recorded", wav->size(), seconds, record_ms);

    config::AgentConfig settings = config::load();
    auto client = service_client(settings);
    if (!client) {
        // Signed out (or the token unreadable) after the recording ended: it waits for « Réessayer ».
        keep_for_retry(app, unsent_recording(std::move(*wav), record_ms, std::move(mode), std::move(owner)),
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
                                     .report_id = job.report_id()});
    // The job ends here, with the handle.
}

void process_recording_again(shell::AppHandle app, KeptRecording kept) {
    config::AgentConfig settings = config::load();
    auto client = service_client(settings);
    if (!client) {
        keep_for_retry(app, std::move(kept), InsertionOutcome::FailedMicrophone, kNotSignedIn, false);
        return;
    }
    std::string wav = kept.wav;
    std::uint64_t record_ms = kept.record_ms;
    Mode mode = kept.mode;
    WorkOwner owner = kept.owner;
    dictation_pipeline(app, settings, *client,
                       PipelineInput{.wav = std::move(wav),
                                     .kept = std::move(kept),
                                     .record_ms = record_ms,
                                     .mode = std::move(mode),
                                     .job_settled = nullptr,
                                     .owner = std::move(owner)});
}

void dictation_pipeline(const shell::AppHandle& app, const config::AgentConfig& settings,
                        const api::ApiClient& client, PipelineInput input) {
    Consultations ports = consultations();
    const Mode mode = input.mode;
    const std::string language = report_language(app);

    const bool retry = input.kept.has_value();
    std::string report_id;
    api::AudioTake take;
    std::optional<std::string> kept_path;
    // The recording stays on disk for the whole run: a run cut short by the agent's end, a crash or a
    // kill leaves it to the next start, with the road a retry takes.
    LedgerHold audio_ledger = std::move(input.audio_ledger);
    if (retry) {
        report_id = input.kept->report_id;
        take = input.kept->take;
        kept_path = input.kept->storage_path;
        if (!audio_ledger) {
            audio_ledger = ledger::keep_recording(*input.kept);
        }
        input.kept.reset();  // the run works on its own copy of the WAV
    } else {
        report_id = input.owner.consultation.value_or(input.report_id.empty() ? new_id() : input.report_id);
        take = api::AudioTake::create(input.record_ms);
        if (!audio_ledger) {
            audio_ledger = ledger::keep_recording(KeptRecording{.wav = input.wav,
                                                                .report_id = report_id,
                                                                .take = take,
                                                                .storage_path = std::nullopt,
                                                                .record_ms = input.record_ms,
                                                                .mode = mode,
                                                                .owner = input.owner});
        }
    }

    // A dictation made in a consultation goes into that consultation's report, open or not by now;
    // the consultation open meanwhile is another patient's.
    const std::optional<std::string>& consultation = input.owner.consultation;
    std::optional<ConsultationContext> context;
    if (consultation) {
        context = ports.context_of(app, *consultation);
    }
    const bool holds_context = context.has_value();
    // The recording's own mode decides, never the one picked since.
    const bool background = consultation && mode.kind == Mode::Kind::Template;
    // A consultation no longer listed still has its report on the service: it is never created again.
    const bool exists = holds_context ? context->exists_on_service : consultation.has_value();
    std::vector<api::Note> notes;
    if (holds_context && !exists) {
        notes = context->notes;
    }
    if (retry && background) {
        // The retry showed Transcribing; the consultation's panel carries the dictation from here, as it
        // does for a first run, and the widget is free again.
        (void)widget::set_phase_if(app, AgentPhase::transcribing("Tavorin"), AgentPhase::idle());
    }

    DictationAudio audio;
    if (kept_path) {
        audio.kind = DictationAudio::Kind::Stored;
        audio.path = kept_path;
    } else if (settings.keep_audio) {
        // A first run, or a retry of a recording never stored (kept unsent, or its upload failed).
        audio.kind = DictationAudio::Kind::Uploading;
        audio.upload = tasks::spawn([client, wav = input.wav, report_id, audio_id = take.id] {
            return upload_dictation_audio(client, wav, report_id, audio_id);
        });
    }

    const Clock::time_point transcription_start = Clock::now();
    InsertJob job{std::nullopt, std::nullopt, mode_text(mode), report_id, std::nullopt, input.record_ms};
    auto transcript = transcriber::transcribe(client, input.wav, {}, timing().transcription);
    if (!transcript) {
        job.transcribe_ms = ms_since(transcription_start);
        record_outcome(app, InsertionOutcome::FailedTranscription, job);
        std::optional<std::string> path = audio_path(audio);
        HeldFailure failure{fmt::format(kTranscriptionFailed, transcript.error().text()), std::nullopt,
                            std::nullopt,
                            KeptRecording{.wav = std::move(input.wav),
                                          .report_id = report_id,
                                          .take = take,
                                          .storage_path = std::move(path),
                                          .record_ms = input.record_ms,
                                          .mode = mode,
                                          .owner = input.owner,
                                          .ledger = std::move(audio_ledger)}};
        if (!background) {
            show_kept(app, failure, false);
        } else if (!hold_failure(app, std::move(failure))) {
            log::warn(kTarget, "dictée en arrière-plan : message non affiché, pastille occupée");
        }
        return;
    }
    // Only the upload keeps a copy of the audio from here on, and this run while it may fail.
    if (audio.kind != DictationAudio::Kind::Uploading) {
        std::string().swap(input.wav);
    }
    const std::optional<std::string> account = gate::account_of(settings);
    job.transcribe_ms = ms_since(transcription_start);
    if (input.job_settled) {
        ports.add_audio(app, report_id, take, *transcript);
        input.job_settled->store(true);
        widget::refresh(app);
    }

    if (mode.kind == Mode::Kind::Template && mode.report_template) {
        const ReportTemplate& report_template = *mode.report_template;
        if (!background) {
            widget::set_phase(app, AgentPhase::generating(report_template.name));
        }
        // Dictations and rewrites of one report write it one after the other.
        std::optional<tasks::FifoLock::Guard> turn = report_turn(app, report_id);
        const Clock::time_point generation_start = Clock::now();
        report::Result written =
            std::unexpected(api::ApiError{api::ApiError::Other{std::string(kReportBusy)}});
        bool upload_failed = false;
        if (turn) {
            // The path only of an upload that ended well: a failed one stored nothing there.
            std::optional<report::Recording> recording;
            if (auto path = audio_path(audio)) {
                recording = report::Recording{take, std::move(*path)};
            }
            upload_failed = !recording && audio.kind == DictationAudio::Kind::Uploading;
            written =
                report::create_and_generate(report_id, *transcript, language, recording,
                                            generation_job(client, exists, notes, false), report_template);
        }
        job.generate_ms = ms_since(generation_start);
        if (!written) {
            record_outcome(app, InsertionOutcome::FailedGeneration, job);
            std::string reason = written.error().text();
            HeldFailure failure{fmt::format(kGenerationFailed, report_template.name, reason),
                                *transcript,
                                report_id,
                                std::nullopt,
                                std::nullopt,
                                input.owner};
            if (!background) {
                show_kept(app, failure, false);
            } else if (!hold_failure(app, std::move(failure))) {
                log::warn(kTarget, "dictée en arrière-plan : rédaction échouée ({}), pastille occupée",
                          reason);
            }
            return;
        }
        if (upload_failed) {
            keep_upload(account, report_id, take, *transcript, language, std::move(input.wav));
        }
        if (holds_context) {
            ports.report_written(app, report_id);
        }
        job_wrote(app, report_id);
        if (!background) {
            spawn_insertion(app, report_payload(app, *written), std::move(job), input.owner);
        } else if (ports.is_radiology_account(app) && ports.current_id(app) == report_id) {
            // Only where the dictation's stop left the doctor, while its consultation is the open one:
            // another patient's record is in front otherwise.
            insert_last_report(app, report_id, input.owner);
        }
        return;
    }

    if (!background) {
        spawn_insertion(app, transcript_payload(app, *transcript), job, input.owner);
    }
    // The save is a job of its own, inserted text or not, so that the agent's end waits for it too.
    std::optional<JobHandle> save_job(register_job(app, report_id));
    save_job->settle();
    RawSave save{app,
                 client,
                 report_id,
                 std::move(*transcript),
                 exists,
                 std::move(notes),
                 take,
                 language,
                 holds_context,
                 std::move(audio),
                 std::move(save_job),
                 std::move(audio_ledger),
                 account,
                 std::move(input.wav)};
    queue_report_save(app, report_id,
                      [save = std::move(save)]() mutable { save_raw_dictation(std::move(save)); });
}

void send_kept_uploads(const shell::AppHandle& app) {
    std::optional<std::string> account = ledger::account_now();
    for (ledger::Item& item : ledger::named_for_account(kUploadKind, account)) {
        const json::Json* recorded = json::member(item.record, "take");
        std::string report_id = json::string_or(item.record, "reportId");
        if (!recorded || !recorded->is_object() || report_id.empty() || item.audio.empty()) {
            continue;
        }
        api::AudioTake take;
        take.id = json::string_or(*recorded, "id");
        take.created_at = json::string_or(*recorded, "createdAt");
        take.started_at = json::string_or(*recorded, "startedAt");
        if (const json::Json* ms = json::member(*recorded, "durationMs"); ms && ms->is_number_unsigned()) {
            take.duration_ms = ms->get<std::uint64_t>();
        }
        (void)ledger::send_named(item.id, [app, account, report_id, take, wav = std::move(item.audio),
                                           transcript = json::string_or(item.record, "transcript"),
                                           language = json::string_or(item.record, "language", "fr")] {
            // The settings may wait on the Secret Service: never on the caller's thread.
            config::AgentConfig settings = config::load();
            std::optional<api::ApiClient> client = service_client(settings);
            if (!client || gate::account_of(settings) != account) {
                return false;
            }
            auto path = api::upload_audio(*client, wav, report_id, take.id);
            if (!path) {
                log::warn(kTarget, "audio upload sent again: {}", path.error().text());
                return false;
            }
            auto linked = api::set_report_audio(*client, report_id, take, *path, transcript, language);
            if (!linked) {
                log::warn(kTarget, "audio upload sent again: {}", linked.error().text());
            }
            return linked.has_value();
        });
    }
}

}  // namespace tavorin::flow
