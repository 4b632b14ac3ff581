#pragma once
// What is said on the real-time transcription session: the service's session token, the set-up
// message, the three client messages of a take, and the decoding of what the transcription service
// sends back. The connection that carries them is in live_connection.h.
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/channel.h"
#include "core/base/json.h"
#include "core/service/api.h"

namespace tavorin::live {

// The accepted reply of "getRealtimeToken". `ws_url` carries a credential: never log it.
struct RealtimeToken {
    std::string ws_url;
    json::Json session;  // null when the reply has none
};

// The body of "getRealtimeToken": the same in both streamed modes.
json::Json realtime_token_request();

// Checks the reply of "getRealtimeToken": the provider first, then the address. The error is the text of
// the service error of kind Other.
[[nodiscard]] std::expected<RealtimeToken, std::string> token_from_reply(const json::Json& reply);

// Asks the service for a session token; a failed call keeps its error, a refused reply is of kind Other.
[[nodiscard]] std::expected<RealtimeToken, api::ApiError> get_realtime_token(const api::ApiClient& client,
                                                                             std::stop_token stop = {});

struct LiveEvent {
    enum class Kind { Partial, Final, Status };
    Kind kind = Kind::Status;
    std::string text;

    bool operator==(const LiveEvent&) const = default;
};

// The handle of one open connection. Dropping it lets the writer send the queued texts, then close.
struct LiveConnection {
    channel::Sender<std::string> outgoing;
    bool activity_open = false;

    LiveConnection() = default;
    explicit LiveConnection(channel::Sender<std::string> sender) : outgoing(std::move(sender)) {}
    LiveConnection(LiveConnection&&) = default;
    LiveConnection& operator=(LiveConnection&&) = default;
    LiveConnection(const LiveConnection&) = delete;
    LiveConnection& operator=(const LiveConnection&) = delete;
};

// The set-up message sent first when the token's session has no `setup` of its own.
json::Json default_setup();

// The wire form of every message the agent sends: compact, members in ascending byte order.
std::string wire_text(const json::Json& message);

// Queues the chunk (16-bit little-endian PCM at 16 kHz), opening an activity first when none is open.
// False when the queue is closed.
[[nodiscard]] bool send_audio(LiveConnection& connection, std::string_view pcm);
// Closes the open activity, if any. False when the queue is closed.
[[nodiscard]] bool send_activity_end(LiveConnection& connection);
// True while the writer still takes texts.
[[nodiscard]] bool is_open(const LiveConnection& connection);

// One item that the WebSocket yields.
struct WsItem {
    enum class Kind { Text, Binary, Ping, Pong, Frame, Close, Error };
    Kind kind = Kind::Text;
    std::string data;              // the payload; the close reason; the error's text
    bool has_close_frame = false;  // a close message with a status code
};

struct SessionEnd {
    std::string reason;
    bool operator==(const SessionEnd&) const = default;
};

// Nothing, a text, or the end of the session with its reason.
using MessageText = std::variant<std::monostate, std::string, SessionEnd>;
MessageText message_text(const WsItem& item);

// Zero, one or two events; the Partial before the Final.
std::vector<LiveEvent> parse_server_message(const json::Json& message);

// White space collapsed to single spaces, none at the ends.
std::string normalize_text(std::string_view text);

}  // namespace tavorin::live
