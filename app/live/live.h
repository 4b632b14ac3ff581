#pragma once
// The live dictation of both streamed modes: the real-time session shared by the takes, the audio sink
// of the recorder, the connection made in the background, the take's text shown while it is spoken, and
// the end of each take (formatted by the service, written through the extension or pasted).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent/settable.h"
#include "app/consultation/page_audio.h"
#include "app/dictation/flow.h"
#include "app/dictation/recorder.h"
#include "app/record/dictation_record.h"
#include "core/base/channel.h"
#include "core/live/live.h"
#include "core/live/live_connection.h"
#include "core/report/templates.h"
#include "core/service/api.h"
#include "core/service/transcriber.h"
#include "shell/app.h"

namespace tavorin::live {

using Instant = std::chrono::steady_clock::time_point;

struct Timing {
    std::size_t queue_limit = 240;                 // chunks kept while no connection takes them (~60 s)
    std::chrono::milliseconds idle_drop{300'000};  // a connection silent this long is not trusted
    std::chrono::milliseconds token_reuse{1'500'000};
    std::chrono::milliseconds final_wait{2000};  // for the last final after the take is closed
    std::chrono::milliseconds final_poll{50};
    std::chrono::milliseconds event_poll{1000};  // how often an idle event loop looks up
    ConnectOptions connect;
    api::Timing api;                    // the service client's second, for the token and the formatting calls
    recorder::Options capture;          // the microphone, unless a test gives a host
    transcriber::Limits transcription;  // of the recording sent when the live text is not the take
};

// The timing of sessions made without one of their own; tests set it before the agent's state is built.
inline Settable<Timing> default_timing;

struct CachedToken {
    RealtimeToken token;
    Instant fetched_at;
};

// The live dictation's shared state, one per agent, all behind `mutex`.
struct LiveSession {
    explicit LiveSession(Timing timing = default_timing.get(), std::function<Instant()> clock = {});

    const Timing timing;
    const std::function<Instant()> now;

    std::mutex mutex;
    std::deque<std::string> queue;  // chunks not yet handed to a connection, oldest first
    std::vector<std::string> finals;
    std::string partial;
    std::optional<CachedToken> cached_token;
    std::optional<Instant> last_sent;
    std::optional<LiveConnection> connection;
    std::uint64_t generation = 0;  // of the installed connection; only grows
    bool connecting = false;
    bool take_active = false;  // from the start of a take to the moment its text is taken
    // The running take's number, and whether it still takes audio: a chunk that reaches the sink after
    // its take was closed would open an activity of its own on the connection.
    std::uint64_t take = 0;
    bool take_open = false;
    Mode take_mode;        // the streamed mode the take was started in
    WorkOwner take_owner;  // fixed at the take's start; its window at its stop
    record::Record take_record;  // on disk from the take's start to its outcome
    // Some audio of the running take never reached the service (dropped, lost with a closed
    // connection, or cut by the end of the session): the live text is then not the whole take.
    bool take_incomplete = false;
};

// The agent's one live session, built with the default timing of the moment the agent's state is built.
struct LiveState {
    const std::shared_ptr<LiveSession> session = std::make_shared<LiveSession>();
};

// --- the flow's entry points
// Starts the recorder with the live sink and the session when needed; the recorder's error otherwise.
// The take keeps `mode` (the flow's, read when the gesture started it; the agent's mode without one)
// to its end, whatever is picked meanwhile. Blocking: may read the page in front first
// (exam::ensure_consultation).
[[nodiscard]] std::expected<void, std::string> start_take(const shell::AppHandle& app,
                                                          std::optional<Mode> mode = std::nullopt);
// Takes the recorder out, shows Transcribing "direct" and finishes the take in the background. Any thread;
// only when no thread is free is the recording kept here, on disk.
void end_take(const shell::AppHandle& app, Instant started_at);
// Any thread.
void cancel_take(const shell::AppHandle& app);
// Any thread.
void connect_in_background(const shell::AppHandle& app);

// --- the session
// The recorder's sink: sends the chunk, else keeps it while fewer than the limit wait.
void push_audio(const std::shared_ptr<LiveSession>& session, std::uint64_t take, std::string chunk);
// Blocking: connects to the service.
void run_session(const shell::AppHandle& app);
// Blocking: runs until the session ends.
void event_loop(const shell::AppHandle& app, channel::Receiver<LiveEvent> events,
                std::shared_ptr<LiveSession> session, std::uint64_t generation);
// The finals, then the partial, joined by single spaces. The caller holds the session's lock.
std::string display_text(const LiveSession& session);
// The chunk with one space in front when it would otherwise stick to the word before the caret.
std::string join_chunk(std::string_view before, std::string_view selected, std::string_view chunk);

// --- the widget's live text
// Any thread.
void set_live_text(const shell::AppHandle& app, std::string text);
// Any thread.
void clear_live_text(const shell::AppHandle& app);

// --- the end of a take
// Blocking.
void finish_take(const shell::AppHandle& app, recorder::RecorderHandle handle, std::uint64_t record_ms);
// « Réessayer » of a take kept after its fallback transcription failed: the recording is transcribed
// again and the take goes on as it would have (formatting, extension or paste), in the background, for
// the consultation and the exam it was dictated in. Any thread; only when no thread is free is the recording
// kept here, on disk.
void retry_take(const shell::AppHandle& app, KeptRecording kept);
// Hands the take to the take saver with what it belongs to; the text is trimmed first. Blocking: the take
// goes to disk first.
void save_take(const shell::AppHandle& app, std::optional<std::string> wav, std::uint64_t record_ms,
               std::string_view text, WorkOwner owner);

// The "formatRadiologyTake" request.
struct FormatRequest {
    std::string take;
    std::string before;
    std::string after;
    bool cursor = false;  // dictation at the cursor: "kind" is sent
    std::optional<std::string> template_prompt;
    std::optional<std::string> template_key;
    std::optional<std::string> template_example;
};
json::Json format_request(const FormatRequest& request);

}  // namespace tavorin::live
