/*
 * Builds the JSON texts sent during a live transcription and decodes what comes back. A token is
 * requested and checked first; its session, or the default set-up, then opens the conversation.
 * During a take, the send functions queue an activity start, audio chunks and an activity end,
 * with activity_open in the connection keeping them in that order. Incoming items go through
 * message_text() and then, as parsed JSON, through parse_server_message(), which yields the events
 * to show.
 */
#include "core/live/live.h"

#include "core/base/base64.h"
#include "core/base/text.h"

namespace tavorin::live {
namespace {

constexpr std::string_view kAudioMimeType = "audio/pcm;rate=16000";

// Wraps one client message: key "activityEnd" with an empty object gives
// {"realtimeInput":{"activityEnd":{}}}.
std::string realtime_input(std::string_view key, json::Json value) {
    return wire_text(json::Json{{"realtimeInput", json::Json{{std::string(key), std::move(value)}}}});
}

// Full lower-casing maps no character outside ASCII onto the letters of these needles (U+0130
// lower-cases to "i" and a combining dot), so ASCII lower-casing gives the same answer.
bool speaks_of_no_input(std::string_view text) {
    std::string lowered = text::ascii_lower(text);
    return lowered.find("empty") != std::string::npos || lowered.find("no audio") != std::string::npos;
}

// Reads content[key].text. The pointer refers into content, so it must not outlive it; any missing
// or mistyped step gives null.
const json::Json* text_at(const json::Json& content, std::string_view key) {
    const json::Json* part = json::member(content, key);
    if (part == nullptr) {
        return nullptr;
    }
    const json::Json* text = json::member(*part, "text");
    return text != nullptr && text->is_string() ? text : nullptr;
}

}  // namespace

json::Json realtime_token_request() {
    return json::Json{{"mode", "radiology"}};
}

std::expected<RealtimeToken, std::string> token_from_reply(const json::Json& reply) {
    const json::Json* provider = json::member(reply, "provider");
    // The type is tested before get_ref, which throws on a value that is not a string. A reply
    // that is not an object also ends here, since member() finds nothing in it.
    if (provider == nullptr || !provider->is_string() ||
        provider->get_ref<const std::string&>() != "gemini") {
        return std::unexpected(std::string("dictée en direct indisponible sur ce compte"));
    }
    const json::Json* address = json::member(reply, "wsUrl");
    if (address == nullptr || !address->is_string()) {
        return std::unexpected(std::string("jeton de dictée en direct sans adresse"));
    }
    const json::Json* session = json::member(reply, "session");
    return RealtimeToken{address->get<std::string>(), session != nullptr ? *session : json::Json()};
}

std::expected<RealtimeToken, api::ApiError> get_realtime_token(const api::ApiClient& client,
                                                               std::stop_token stop) {
    auto reply = api::call(client, "getRealtimeToken", realtime_token_request(),
                           api::timeouts::get_realtime_token, std::move(stop));
    if (!reply) {
        return std::unexpected(std::move(reply).error());
    }
    auto token = token_from_reply(*reply);
    if (!token) {
        // The call itself succeeded, so the refusal text is wrapped as an ApiError to give callers
        // a single error type.
        return std::unexpected(api::ApiError{api::ApiError::Other{std::move(token).error()}});
    }
    return *std::move(token);
}

// Automatic activity detection is disabled, so the client has to mark the speech itself:
// send_audio() and send_activity_end() send the start and end messages.
json::Json default_setup() {
    return json::Json{
        {"setup",
         {
             {"generationConfig", {{"responseModalities", json::Json::array({"TEXT"})}}},
             {"inputAudioTranscription",
              {{"languageCodes", json::Json::array({"fr-FR"})}, {"mode", "VERBATIM"}}},
             {"model", "models/gemini-3.5-transcribe-live"},
             {"realtimeInputConfig", {{"automaticActivityDetection", {{"disabled", true}}}}},
         }},
    };
}

std::string wire_text(const json::Json& message) {
    return json::compact(message);
}

bool send_audio(LiveConnection& connection, std::string_view pcm) {
    // An empty chunk counts as sent and opens no activity, so a take without sound queues nothing
    // at all.
    if (pcm.empty()) {
        return true;
    }
    if (!connection.activity_open) {
        // Set before the send, so the start message is tried once per activity, whatever the queue
        // answers.
        connection.activity_open = true;
        if (!connection.outgoing.send(realtime_input("activityStart", json::Json::object()))) {
            return false;
        }
    }
    return connection.outgoing.send(
        realtime_input("audio", json::Json{{"data", base64::encode(pcm)}, {"mimeType", kAudioMimeType}}));
}

bool send_activity_end(LiveConnection& connection) {
    if (!connection.activity_open) {
        return true;
    }
    // Cleared first, so a second call queues nothing and the next audio chunk opens a new
    // activity.
    connection.activity_open = false;
    return connection.outgoing.send(realtime_input("activityEnd", json::Json::object()));
}

bool is_open(const LiveConnection& connection) {
    return !connection.outgoing.closed();
}

MessageText message_text(const WsItem& item) {
    switch (item.kind) {
        case WsItem::Kind::Text:
            return item.data;
        case WsItem::Kind::Binary:
            // Server JSON may arrive in binary frames, so valid UTF-8 is handled like text; other
            // bytes are ignored and do not end the session.
            if (text::is_valid_utf8(item.data)) {
                return item.data;
            }
            return std::monostate{};
        case WsItem::Kind::Ping:
        case WsItem::Kind::Pong:
        case WsItem::Kind::Frame:
            return std::monostate{};
        case WsItem::Kind::Close:
            // A close frame's reason is passed on even when it is empty; the stock text stands in
            // only when there was no status code.
            return SessionEnd{item.has_close_frame ? item.data : std::string("connexion fermée")};
        case WsItem::Kind::Error:
            return SessionEnd{item.data};
    }
    return std::monostate{};
}

std::vector<LiveEvent> parse_server_message(const json::Json& message) {
    if (!message.is_object()) {
        return {};
    }
    if (const json::Json* error = json::member(message, "error")) {
        std::string said = json::string_or(*error, "message", "erreur Gemini");
        // The reader stops at a Status event. Returning no event for a complaint about empty audio
        // therefore keeps the session going.
        if (speaks_of_no_input(said)) {
            return {};
        }
        return {{LiveEvent::Kind::Status, std::move(said)}};
    }
    if (message.contains("goAway")) {
        return {{LiveEvent::Kind::Status, "session renouvelée"}};
    }
    std::vector<LiveEvent> events;
    const json::Json* content = json::member(message, "serverContent");
    if (content == nullptr) {
        return events;
    }
    if (const json::Json* interim = text_at(*content, "interimInputTranscription")) {
        // Text made of white space alone becomes empty here and gives no event.
        if (std::string text = normalize_text(interim->get_ref<const std::string&>()); !text.empty()) {
            events.push_back({LiveEvent::Kind::Partial, std::move(text)});
        }
    }
    if (const json::Json* final_text = text_at(*content, "inputTranscription")) {
        if (std::string text = normalize_text(final_text->get_ref<const std::string&>()); !text.empty()) {
            events.push_back({LiveEvent::Kind::Final, std::move(text)});
        }
    }
    return events;
}

std::string normalize_text(std::string_view text) {
    std::string out;
    for (std::string_view word : text::split_words(text)) {
        // The space goes in front of each word but the first, so none is left at the end.
        if (!out.empty()) {
            out += ' ';
        }
        out += word;
    }
    return out;
}

}  // namespace tavorin::live
