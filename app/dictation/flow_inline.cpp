// Dictation into the widget's own text box: its recording, its status under the box, and the transcript
// handed to the page, only while the card it was dictated for is still shown.
#include <fmt/format.h>

#include <thread>
#include <utility>

#include "app/agent/agent.h"
#include "app/agent/payloads.h"
#include "app/dictation/flow.h"
#include "app/owner/gate.h"
#include "app/record/dictation_record.h"
#include "core/base/log.h"
#include "core/base/tasks.h"
#include "core/base/wav.h"
#include "core/service/transcriber.h"

namespace tavorin::flow {
namespace {

constexpr std::string_view kTarget = "tavorin_agent::flow";
constexpr std::string_view kFailed = "Transcription échouée : {}";
constexpr std::string_view kInlineKept =
    "Dictée dans le champ non transcrite ({}). L'enregistrement est conservé : « Réessayer ».";

constexpr std::string_view kInlineBoxGone =
    "Dictée dans le champ du texte gardé, transcrite après sa fermeture : « Copier » ou « Insérer ».";

constexpr std::string_view kInlineCut =
    "Micro interrompu pendant l'enregistrement : texte partiel, vérifiez la fin.";

using Clock = std::chrono::steady_clock;

std::optional<InlinePayload> payload_of(const std::optional<InlineStatus>& status) {
    if (!status) {
        return std::nullopt;
    }
    switch (status->phase) {
        case InlineStatus::Phase::Recording: {
            auto elapsed =
                std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - status->since).count();
            return InlinePayload{"recording", elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0,
                                 std::nullopt};
        }
        case InlineStatus::Phase::Transcribing:
            return InlinePayload{"transcribing", 0, std::nullopt};
        case InlineStatus::Phase::Failed:
            return InlinePayload{"failed", 0, status->message};
    }
    return std::nullopt;
}

// Replaces the status only while it is still `expected`; true when it did.
bool set_inline_status_if(const shell::AppHandle& app, const InlineStatus& expected,
                          std::optional<InlineStatus> next) {
    std::string payload = payload_text(to_json(payload_of(next)));
    {
        auto current = app.state<Agent>().inline_status.lock();
        if (!(*current == expected)) {
            return false;
        }
        *current = std::move(next);
    }
    app.emit_to("widget", "inline", shell::RawJson{std::move(payload)});
    return true;
}

}  // namespace

void set_inline_status(const shell::AppHandle& app, std::optional<InlineStatus> status) {
    std::string payload = payload_text(to_json(payload_of(status)));
    app.state<Agent>().inline_status.set(std::move(status));
    app.emit_to("widget", "inline", shell::RawJson{std::move(payload)});
}

void start_inline(const shell::AppHandle& app) {
    if (!signed_in()) {
        set_inline_status(app, InlineStatus::failed(std::string(kNotSignedIn)));
        return;
    }
    // On disk from the press, as every dictation: a failed transcription or a crash leaves the recording
    // for « Réessayer », a plain dictation of the doctor's.
    record::Record record = record::DictationRecord::begin(Mode::dictation(), gate::owner_now(app));
    auto handle = recorder::start(record->sink(), capture());
    if (!handle) {
        set_inline_status(app, InlineStatus::failed(handle.error()));
        return;
    }
    app.state<Agent>().inline_record.set(std::move(record));
    const Clock::time_point since = Clock::now();
    std::shared_ptr<const recorder::StreamFault> fault = handle->fault;
    // A handle still there is dropped, which ends its capture like a cancel.
    app.state<Agent>().recorder.set(std::move(*handle));
    register_escape(app);
    set_inline_status(app, InlineStatus::recording(since));
    if (!tasks::start_detached([app, since, fault] { inline_timeout_thread(app, since, fault); },
                               "the inline time-out")) {
        // No time limit: the recording is not let run without one.
        cancel_inline(app);
        set_inline_status(app,
                          InlineStatus::failed(fmt::format(kFailed, "enregistrement sans limite refusé")));
    }
}

void stop_inline(const shell::AppHandle& app) {
    Agent& agent = app.state<Agent>();
    unregister_escape(app);
    std::optional<recorder::RecorderHandle> handle = agent.recorder.take();
    if (!handle) {
        return;
    }
    set_inline_status(app, InlineStatus::transcribing());
    std::uint64_t revision = agent.revision.load();
    record::Record record = std::exchange(*agent.inline_record.lock(), nullptr);
    // The token is unsealed on the task, never here: this runs on the UI thread. The end waits for the
    // transcription as for a live take.
    auto under_way = std::make_shared<TakeUnderWay>(app);
    auto started =
        tasks::try_spawn(std::move(*handle), [app, revision, record, under_way](recorder::RecorderHandle h) {
            auto client = service_client(config::load());
            if (!client) {
                recorder::cancel(std::move(h));
                set_inline_status_if(app, InlineStatus::transcribing(),
                                     InlineStatus::failed(std::string(kNotSignedIn)));
                return;
            }
            inline_transcription(app, std::move(h), std::move(*client), revision, record);
        });
    if (!started) {
        // Like any failed transcription of the box, shown on it; the capture is ended, not left running.
        recorder::cancel(std::move(started.error()));
        set_inline_status(app, InlineStatus::failed(fmt::format(kFailed, "le système n'a pas pu la lancer")));
    }
}

void cancel_inline(const shell::AppHandle& app) {
    Agent& agent = app.state<Agent>();
    if (auto status = inline_status(app); status && status->phase == InlineStatus::Phase::Recording) {
        unregister_escape(app);
        {
            auto held = agent.recorder.lock();
            if (*held) {
                recorder::cancel(std::move(**held));
                held->reset();
            }
        }
        agent.inline_record.set(nullptr);  // cancelled: its item goes
    }
    set_inline_status(app, std::nullopt);
}

void inline_timeout_thread(shell::AppHandle app, Clock::time_point since,
                           std::shared_ptr<const recorder::StreamFault> fault) {
    const Timing t = timing.get();
    // It looks at the recording's stream tick by tick, as the recording watchdog does: one that failed
    // ends the recording now, not at the limit.
    while (inline_status(app) == InlineStatus::recording(since)) {
        const Clock::duration left = since + t.inline_limit - Clock::now();
        if (left <= Clock::duration::zero() || (fault && fault->failed())) {
            stop_inline(app);
            return;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(t.watchdog_tick, left));
    }
}

void inline_transcription(shell::AppHandle app, recorder::RecorderHandle handle, api::ApiClient client,
                          std::uint64_t revision, const record::Record& record) {
    auto finished = recorder::finish_live(std::move(handle));
    std::optional<KeptRecording> kept;
    if (finished && record) {
        std::uint64_t record_ms =
            finished->wav.size() > wav::kHeaderSize
                ? (finished->wav.size() - wav::kHeaderSize) * 1000 / (2 * wav::kRecordingRate)
                : 0;
        kept = unsent_recording(finished->wav, record_ms, Mode::dictation(), record->owner(), record);
    }
    // The stream's error when it failed before the end: the transcript is then only what came before.
    std::optional<std::string> cut = finished ? finished->stream_error : std::nullopt;
    if (cut) {
        log::warn(kTarget, "inline recording cut by its stream, its text marked partial: {}", *cut);
    }
    std::expected<std::string, std::string> outcome =
        finished ? std::expected<std::string, std::string>(std::move(finished->wav))
                 : std::unexpected(std::move(finished).error());
    if (outcome) {
        auto transcript = transcriber::transcribe(client, *outcome);
        outcome = transcript ? std::expected<std::string, std::string>(std::move(*transcript))
                             : std::unexpected(transcript.error().user_text());
    }
    Agent& agent = app.state<Agent>();
    if (agent.revision.load() != revision) {
        // Another card is shown now: the box it was for is gone, so its status goes too instead of
        // blocking the next gesture. The dictation is not for the card shown: it waits on one of its own.
        set_inline_status_if(app, InlineStatus::transcribing(), std::nullopt);
        if (outcome) {
            HeldFailure card{.message = cut ? fmt::format("{}\n{}", kInlineBoxGone, kInlineCut)
                                            : std::string(kInlineBoxGone),
                             .pending_text = std::move(*outcome),
                             .owner = record ? record->owner() : gate::owner_now(app)};
            if (record) {
                (void)record->hold_on(card);
            }
            (void)hold_failure(app, std::move(card));  // shown now or when free
            return;
        }
    } else if (!outcome) {
        set_inline_status_if(app, InlineStatus::transcribing(),
                             InlineStatus::failed(fmt::format(kFailed, outcome.error())));
    }
    if (!outcome) {
        if (kept) {
            // The recording waits for « Réessayer » once the card with the box is done with.
            (void)hold_failure(app, HeldFailure{.message = fmt::format(kInlineKept, outcome.error()),
                                                .kept = std::move(kept)});
        }
        return;
    }
    // A cut recording's text goes into the box like any other, the box being the doctor's draft, and
    // the status under it stays to say where it stops.
    std::optional<InlineStatus> after;
    if (cut) {
        after = InlineStatus::failed(fmt::format(kPartialInline, *cut));
    }
    if (set_inline_status_if(app, InlineStatus::transcribing(), std::move(after))) {
        app.emit_to("widget", "inline_text", json::Json(std::move(*outcome)));
    }
}

}  // namespace tavorin::flow
