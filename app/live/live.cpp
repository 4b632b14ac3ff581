#include "app/live/live.h"

#include "app/agent/agent.h"
#include "app/consultation/consultation.h"
#include "app/dictation/flow.h"
#include "app/dictation/flow_insert.h"
#include "app/exam/exam.h"
#include "app/owner/gate.h"
#include "app/widget/widget.h"
#include "core/base/log.h"
#include "core/base/tasks.h"
#include "core/base/text.h"
#include "core/storage/config.h"
#include "desktop/insert_text.h"

namespace tavorin::live {
namespace {

constexpr std::string_view kTarget = "tavorin_agent::live";

std::shared_ptr<LiveSession> session_of(const shell::AppHandle& app) {
    return app.state<LiveState>().session;
}

// The token fetched anew and cached.
std::expected<RealtimeToken, api::ApiError> fresh_token(LiveSession& session, const api::ApiClient& client) {
    auto token = get_realtime_token(client);
    if (token) {
        std::lock_guard lock(session.mutex);
        session.cached_token = CachedToken{*token, session.now()};
    }
    return token;
}

std::expected<LiveConnection, api::ApiError> open_connection(const LiveSession& session,
                                                             const RealtimeToken& token,
                                                             const channel::Sender<LiveEvent>& events) {
    auto connection = connect(token, events, session.timing.connect);
    if (!connection) {
        return std::unexpected(api::ApiError{api::ApiError::Other{std::move(connection).error()}});
    }
    return std::move(*connection);
}

// A connection for the session: the client, a token (the cached one while young enough), two attempts.
std::expected<LiveConnection, api::ApiError> establish(LiveSession& session,
                                                       const channel::Sender<LiveEvent>& events) {
    auto client = api::ApiClient::from_config(config::load(), session.timing.api);
    if (!client) {
        return std::unexpected(std::move(client).error());
    }
    std::optional<RealtimeToken> token;
    {
        std::lock_guard lock(session.mutex);
        if (session.cached_token &&
            session.now() - session.cached_token->fetched_at < session.timing.token_reuse) {
            token = session.cached_token->token;
        }
    }
    if (!token) {
        auto fetched = fresh_token(session, *client);
        if (!fetched) {
            return std::unexpected(std::move(fetched).error());
        }
        token = std::move(*fetched);
    }
    if (auto first = open_connection(session, *token, events)) {
        return first;
    }
    // The first failure is not worth a line: a stale token or a session ended by the other side.
    auto again = fresh_token(session, *client);
    if (!again) {
        return std::unexpected(std::move(again).error());
    }
    return open_connection(session, *again, events);
}

}  // namespace

LiveSession::LiveSession(Timing timing_, std::function<Instant()> clock)
    : timing(std::move(timing_)),
      now(clock ? std::move(clock)
                : std::function<Instant()>([] { return std::chrono::steady_clock::now(); })) {}

std::expected<void, std::string> start_take(const shell::AppHandle& app, std::optional<Mode> started_in) {
    auto session = session_of(app);
    Mode mode = started_in ? std::move(*started_in) : app.state<Agent>().mode.get();
    // The exam's consultation is made now, when one is due: the take is that consultation's from its
    // start, never one opened while it was spoken, nor the previous exam's still open.
    exam::leave_another_exam(app);
    exam::ensure_consultation(app);
    WorkOwner owner = gate::owner_now(app);
    // On disk before the first sample: a crash from here on leaves the take to the next start.
    record::Record record = record::DictationRecord::begin(mode, owner);
    std::uint64_t take = 0;
    {
        std::lock_guard lock(session->mutex);
        session->finals.clear();
        session->partial.clear();
        session->queue.clear();
        session->take_active = true;
        session->take_open = true;
        session->take_incomplete = false;
        session->take_mode = mode;
        session->take_owner = std::move(owner);
        session->take_record = record;
        take = ++session->take;
        if (session->last_sent && session->now() - *session->last_sent > session->timing.idle_drop) {
            // Its loop must not apply the close this causes to the take that starts now.
            session->connection.reset();
            ++session->generation;
        }
    }
    auto handle = recorder::start(
        record->sink([session, take](std::string chunk) { push_audio(session, take, std::move(chunk)); }),
        session->timing.capture);
    if (!handle) {
        std::lock_guard lock(session->mutex);
        session->take_active = false;
        session->take_open = false;
        session->take_record.reset();  // nothing was recorded: its item goes
        return std::unexpected(std::move(handle).error());
    }
    app.state<Agent>().recorder.set(std::move(*handle));
    connect_in_background(app);
    set_live_text(app, std::string());
    return {};
}

void end_take(const shell::AppHandle& app, Instant started_at) {
    auto handle = app.state<Agent>().recorder.take();
    if (!handle) {
        return;
    }
    std::uint64_t record_ms = flow::whole_ms(std::chrono::steady_clock::now() - started_at);
    {
        // The stop says where the take goes: the window in front now; its page is read next.
        auto session = session_of(app);
        WorkOwner pressed = gate::at_press(app);
        std::lock_guard lock(session->mutex);
        session->take_owner.destination.window = pressed.destination.window;
    }
    widget::set_phase(app, AgentPhase::transcribing("direct"));
    // Shared so that the handle is still here when the thread cannot start.
    auto held = std::make_shared<std::optional<recorder::RecorderHandle>>(std::move(handle));
    auto under_way = std::make_shared<flow::TakeUnderWay>(app);
    bool started = tasks::start_detached(
        [app, held, record_ms, under_way] {
            if (auto h = std::exchange(*held, std::nullopt)) {
                finish_take(app, std::move(*h), record_ms);
            }
        },
        "the end of a live take");
    if (started) {
        return;
    }
    // Nothing may be lost: what was heard stays on the card, the recording for « Réessayer ».
    auto session = session_of(app);
    std::string heard;
    Mode mode;
    WorkOwner owner;
    record::Record record;
    {
        std::lock_guard lock(session->mutex);
        heard = display_text(*session);
        mode = session->take_mode;
        owner = session->take_owner;
        record = std::move(session->take_record);
        session->take_active = false;
        session->take_open = false;
    }
    clear_live_text(app);
    std::optional<KeptRecording> kept;
    if (held->has_value()) {
        if (auto wav = recorder::finish(std::move(**held))) {
            kept = KeptRecording{.wav = std::move(*wav),
                                 .take = api::AudioTake::create(record_ms),
                                 .record_ms = record_ms,
                                 .mode = mode,
                                 .owner = owner};
            if (record && record->stopped(*kept)) {
                kept->ledger = record->hold();
            }
        }
    }
    std::optional<std::string> text;
    if (!text::trim(heard).empty()) {
        text = std::move(heard);
    }
    (void)flow::show_kept(  // at once: always shown
        app,
        HeldFailure{.message = "Dictée non terminée : le système n'a pas pu lancer la suite.",
                    .pending_text = std::move(text),
                    .kept = std::move(kept),
                    .owner = std::move(owner)},
        false);
}

void cancel_take(const shell::AppHandle& app) {
    {
        auto recorder = app.state<Agent>().recorder.lock();
        if (*recorder) {
            recorder::cancel(std::move(**recorder));
            recorder->reset();
        }
    }
    auto session = session_of(app);
    record::Record cancelled;  // its item goes, outside the session's lock
    {
        std::lock_guard lock(session->mutex);
        if (session->connection) {
            (void)send_activity_end(*session->connection);  // the take is cancelled either way
        }
        session->take_active = false;
        session->take_open = false;
        session->take_incomplete = false;
        cancelled = std::move(session->take_record);
        session->finals.clear();
        session->partial.clear();
        session->queue.clear();
    }
    clear_live_text(app);
}

void connect_in_background(const shell::AppHandle& app) {
    (void)tasks::start_detached([app] { run_session(app); },
                                "the live connection");  // refused (logged): the next take tries again
}

void push_audio(const std::shared_ptr<LiveSession>& session, std::uint64_t take, std::string chunk) {
    std::lock_guard lock(session->mutex);
    if (take != session->take || !session->take_open) {
        return;  // late audio of a take already closed or cancelled
    }
    if (session->connection) {
        if (send_audio(*session->connection, chunk)) {
            session->last_sent = session->now();
            return;
        }
        // The writer has ended: what it still held of this take never left.
        session->take_incomplete = true;
    }
    if (session->queue.size() < session->timing.queue_limit) {
        session->queue.push_back(std::move(chunk));
    } else {
        session->take_incomplete = true;
    }
}

void run_session(const shell::AppHandle& app) {
    auto session = session_of(app);
    {
        std::lock_guard lock(session->mutex);
        if ((session->connection && is_open(*session->connection)) || session->connecting) {
            return;
        }
        session->connecting = true;
    }
    auto [events, receiver] = channel::make<LiveEvent>();
    auto connection = establish(*session, events);
    events.reset();  // from now on only the connection's reader holds a sending end
    std::lock_guard lock(session->mutex);
    session->connecting = false;
    if (!connection) {
        log::warn(kTarget, "radiologie en direct : {}", connection.error().text());
        return;
    }
    // The generation is set in the same hold that installs the connection and before its loop runs, so
    // no event of the new connection can meet the old number.
    std::uint64_t generation = ++session->generation;
    while (!session->queue.empty()) {
        if (!send_audio(*connection, session->queue.front())) {
            session->take_incomplete = true;  // what the queue held of this take never left
        }
        session->queue.pop_front();
    }
    session->connection = std::move(*connection);
    session->last_sent = session->now();
    auto loop = [app, receiver = std::move(receiver), session, generation]() mutable {
        event_loop(app, std::move(receiver), session, generation);
    };
    if (!tasks::start_detached(std::move(loop), "the live events")) {
        // Without its loop nothing of this connection would ever be heard.
        session->connection.reset();
        session->take_incomplete = session->take_active;
    }
}

void event_loop(const shell::AppHandle& app, channel::Receiver<LiveEvent> events,
                std::shared_ptr<LiveSession> session, std::uint64_t generation) {
    while (true) {
        auto next = events.receive_for(session->timing.event_poll);
        if (next.status == channel::Status::Closed) {
            return;
        }
        std::optional<std::string> shown;
        {
            std::lock_guard lock(session->mutex);
            if (session->generation != generation) {
                return;
            }
            if (!next.value) {
                continue;
            }
            LiveEvent& event = *next.value;
            switch (event.kind) {
                case LiveEvent::Kind::Partial:
                    session->partial = std::move(event.text);
                    break;
                case LiveEvent::Kind::Final:
                    session->finals.push_back(std::move(event.text));
                    session->partial.clear();
                    break;
                case LiveEvent::Kind::Status:
                    log::info(kTarget, "radiologie en direct : connexion fermée ({})", event.text);
                    session->connection.reset();
                    if (!session->partial.empty()) {
                        session->finals.push_back(std::exchange(session->partial, std::string()));
                    }
                    // Audio sent since the last final died with the session.
                    if (session->take_active) {
                        session->take_incomplete = true;
                    }
                    return;
            }
            if (session->take_active) {
                shown = display_text(*session);
            }
        }
        if (shown) {
            set_live_text(app, std::move(*shown));
        }
    }
}

std::string display_text(const LiveSession& session) {
    std::string out;
    for (const auto& piece : session.finals) {
        if (!out.empty()) {
            out += ' ';
        }
        out += piece;
    }
    if (!session.partial.empty()) {
        if (!out.empty()) {
            out += ' ';
        }
        out += session.partial;
    }
    return out;
}

std::string join_chunk(std::string_view before, std::string_view selected, std::string_view chunk) {
    // A selection is replaced: what stood before it does not count.
    if (!selected.empty()) {
        return std::string(chunk);
    }
    return text::joining(before, {}, chunk).lead + std::string(chunk);
}

void set_live_text(const shell::AppHandle& app, std::string text) {
    app.state<Agent>().live_text.set(std::move(text));
    widget::refresh(app);
}

void clear_live_text(const shell::AppHandle& app) {
    if (app.state<Agent>().live_text.take()) {
        widget::refresh(app);
    }
}

}  // namespace tavorin::live
