/*
 * Checks both directions of live dictation messages without a network. Outgoing calls put JSON
 * texts into a queue whose receiving end the test holds, so the number, order and bytes of the
 * messages can be compared. Incoming data is covered in two stages: a socket item becomes text,
 * nothing or the end of the session, and parsed server JSON becomes a list of events. The check of
 * the token reply is tested here on parsed JSON alone. Expected messages are literal strings, so a
 * change of key order fails even where the JSON means the same.
 */
#include <gtest/gtest.h>

#include "core/base/base64.h"
#include "core/live/live.h"

using namespace tavorin;
using namespace tavorin::live;
using json::Json;

namespace {

// The default setup turns automatic activity detection off, so the client has to mark the
// beginning and end of speech itself with these two messages.
constexpr std::string_view kStart = R"({"realtimeInput":{"activityStart":{}}})";
constexpr std::string_view kEnd = R"({"realtimeInput":{"activityEnd":{}}})";

// Builds the expected text by joining strings instead of using the JSON writer, which keeps the
// check independent of it. Base64 needs no JSON escaping, so the splice is valid for any bytes:
// "aa" becomes "YWE=".
std::string audio_message(std::string_view pcm) {
    return R"({"realtimeInput":{"audio":{"data":")" + base64::encode(pcm) +
           R"(","mimeType":"audio/pcm;rate=16000"}}})";
}

// A connection whose queue the test reads directly.
struct QueueFixture {
    channel::Receiver<std::string> sent;
    LiveConnection connection;

    QueueFixture() {
        // Both ends come from one call, so the members are default-constructed first and then take
        // over their end by move.
        auto [tx, rx] = channel::make<std::string>();
        sent = std::move(rx);
        connection = LiveConnection(std::move(tx));
    }

    // Takes texts in arrival order until the status is anything but Value, so it never waits and
    // treats an empty queue like a closed one. Taken texts are gone: a second call returns only
    // what was sent in between.
    std::vector<std::string> drain() {
        std::vector<std::string> texts;
        while (true) {
            auto item = sent.try_receive();
            if (item.status == channel::Status::Value) {
                texts.push_back(*item.value);
            } else {
                return texts;
            }
        }
    }
};

}  // namespace

// Keys are expected in alphabetical order at each level of nesting, whatever order the setup is
// built in.
TEST(LiveMessages, DefaultSetupWireBytes) {
    EXPECT_EQ(wire_text(default_setup()),
              R"({"setup":{"generationConfig":{"responseModalities":["TEXT"]},)"
              R"("inputAudioTranscription":{"languageCodes":["fr-FR"],"mode":"VERBATIM"},)"
              R"("model":"models/gemini-3.5-transcribe-live",)"
              R"("realtimeInputConfig":{"automaticActivityDetection":{"disabled":true}}}})");
}

TEST(LiveMessages, AudioIsBase64OfTheSamplesAsGiven) {
    QueueFixture q;
    // Little-endian samples 1, -1, 0x7FFF and a byte that is not valid text.
    const std::string pcm("\x01\x00\xFF\xFF\xFF\x7F\x80", 7);
    // The length 7 given to the string is needed because its second byte is zero; without it the
    // text would end after one byte.
    ASSERT_TRUE(send_audio(q.connection, pcm));
    auto texts = q.drain();
    // One chunk gives two texts, since the first audio on an idle connection is preceded by the
    // start marker.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], kStart);
    // In groups of three bytes: 01 00 FF gives "AQD/", FF FF 7F gives "//9/", and the lone 80
    // gives "gA==". Samples are neither swapped nor checked as text.
    EXPECT_EQ(texts[1],
              R"({"realtimeInput":{"audio":{"data":"AQD///9/gA==","mimeType":"audio/pcm;rate=16000"}}})");
}

// The seven calls queue six texts: the first chunk adds a start marker, the second does not, the
// end adds one text, the repeated end and the empty chunk add none, and the last chunk opens a new
// activity.
TEST(LiveMessages, TakesOpenAndCloseActivitiesOnTheWire) {
    QueueFixture q;
    EXPECT_TRUE(send_audio(q.connection, "aa"));
    EXPECT_TRUE(send_audio(q.connection, "bb"));
    EXPECT_TRUE(send_activity_end(q.connection));
    EXPECT_FALSE(q.connection.activity_open);
    EXPECT_TRUE(send_activity_end(q.connection));  // nothing open: nothing queued
    EXPECT_TRUE(send_audio(q.connection, ""));     // empty chunk: no activity opened
    EXPECT_FALSE(q.connection.activity_open);
    EXPECT_TRUE(send_audio(q.connection, "cc"));
    EXPECT_TRUE(q.connection.activity_open);

    std::vector<std::string> expected = {std::string(kStart), audio_message("aa"), audio_message("bb"),
                                         std::string(kEnd),   std::string(kStart), audio_message("cc")};
    EXPECT_EQ(q.drain(), expected);
}

TEST(LiveMessages, ClosedQueueReportsFalseButTheFlagStillChanges) {
    QueueFixture q;
    EXPECT_TRUE(is_open(q.connection));
    // Dropping the receiver closes the queue while the connection still holds its sending end.
    q.sent.reset();
    EXPECT_FALSE(is_open(q.connection));

    // An empty chunk succeeds even on a closed queue because there is nothing to send.
    EXPECT_TRUE(send_audio(q.connection, ""));
    EXPECT_FALSE(send_audio(q.connection, "aa"));
    // The activity counts as open although its messages could not be queued, so the result of a
    // send and the flag must be read separately.
    EXPECT_TRUE(q.connection.activity_open);
    EXPECT_FALSE(send_activity_end(q.connection));
    EXPECT_FALSE(q.connection.activity_open);
    // The failed end above already cleared the flag, so this call has nothing to send and reports
    // success.
    EXPECT_TRUE(send_activity_end(q.connection));
}

// The order of precedence is error, then goAway, then content; only the first one present yields
// events. An error without a usable message text gets the fallback wording, but an empty string is
// kept as it is. Errors that speak of empty input or no audio, in whatever case, yield no event.
// Within content the partial text comes before the final one, and blank or non-string text is
// skipped.
TEST(LiveMessages, ParseServerMessages) {
    using K = LiveEvent::Kind;
    struct Case {
        std::string_view name;
        std::string_view message;
        std::vector<LiveEvent> expected;
    } cases[] = {
        {"error text kept with its case",
         R"({"error":{"message":"Quota Exceeded"}})",
         {{K::Status, "Quota Exceeded"}}},
        {"error speaking of empty input", R"({"error":{"message":"Input was EMPTY"}})", {}},
        {"error speaking of no audio", R"({"error":{"message":"No Audio received"}})", {}},
        {"error without message", R"({"error":{}})", {{K::Status, "erreur Gemini"}}},
        {"error null", R"({"error":null})", {{K::Status, "erreur Gemini"}}},
        {"error message a number", R"({"error":{"message":4}})", {{K::Status, "erreur Gemini"}}},
        {"error with empty message", R"({"error":{"message":""}})", {{K::Status, ""}}},
        {"error wins over content",
         R"({"error":{"message":"x"},"serverContent":{"inputTranscription":{"text":"a"}}})",
         {{K::Status, "x"}}},
        {"go away wins over content",
         R"({"goAway":{"timeLeft":"1s"},"serverContent":{"inputTranscription":{"text":"a"}}})",
         {{K::Status, "session renouvelée"}}},
        {"partial before final",
         R"({"serverContent":{"inputTranscription":{"text":"Une phrase."},)"
         R"("interimInputTranscription":{"text":"  deux\nmots  "}}})",
         {{K::Partial, "deux mots"}, {K::Final, "Une phrase."}}},
        {"blank interim", R"({"serverContent":{"interimInputTranscription":{"text":"   "}}})", {}},
        {"text a number", R"({"serverContent":{"inputTranscription":{"text":5}}})", {}},
        {"setup complete", R"({"setupComplete":{}})", {}},
        {"empty object", R"({})", {}},
        {"a string", R"("")", {}},
        {"an array", R"([{"goAway":{}}])", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_server_message(Json::parse(c.message)), c.expected);
    }
}

// A run of white space becomes one space and both ends are trimmed, so "a", CR, LF, U+2028, "b"
// gives "a b". U+200B stays because Unicode does not class it as white space.
TEST(LiveMessages, NormalizeCollapsesUnicodeWhiteSpace) {
    struct Case {
        std::string_view name, input, expected;
    } cases[] = {
        {"no-break space", "tension\u00A0artérielle", "tension artérielle"},
        {"ideographic space and tabs", "\u3000un\t\tdeux\u3000", "un deux"},
        {"line breaks", "a\r\n\u2028b", "a b"},
        {"zero width space is a letter", "a\u200Bb", "a\u200Bb"},
        {"white space only", " \u00A0\u3000\n", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalize_text(c.input), c.expected);
    }
}

// Three outcomes are possible: a text to parse, nothing to do, or the end of the session with its
// reason. Binary items count as text if they are valid UTF-8.
TEST(LiveMessages, MessageTextByKind) {
    using K = WsItem::Kind;
    struct Case {
        std::string_view name;
        // The third member, set only in two close rows, tells an empty reason that was received
        // from a close without a frame. Only the latter gets the default wording.
        WsItem item;
        MessageText expected;
    } cases[] = {
        {"text", {K::Text, "{}"}, std::string("{}")},
        {"binary utf-8", {K::Binary, "{\"a\":\"é\"}"}, std::string("{\"a\":\"é\"}")},
        {"binary not utf-8", {K::Binary, "\xFF\xFE"}, std::monostate{}},
        {"ping", {K::Ping, "x"}, std::monostate{}},
        {"pong", {K::Pong, ""}, std::monostate{}},
        {"close without frame", {K::Close, ""}, SessionEnd{"connexion fermée"}},
        {"close with reason", {K::Close, "quota", true}, SessionEnd{"quota"}},
        {"close with empty reason", {K::Close, "", true}, SessionEnd{""}},
        {"receive error", {K::Error, "connection reset"}, SessionEnd{"connection reset"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(message_text(c.item), c.expected);
    }
}

// The provider must equal "gemini" exactly and is tested first, so a reply with both faults
// reports the account error. The address only has to be a string; even an empty one is accepted.
TEST(LiveMessages, TokenRequestAndReplyChecks) {
    EXPECT_EQ(wire_text(realtime_token_request()), R"({"mode":"radiology"})");

    constexpr std::string_view kNoAccount = "dictée en direct indisponible sur ce compte";
    constexpr std::string_view kNoAddress = "jeton de dictée en direct sans adresse";
    struct Case {
        std::string_view name;
        std::string_view reply;
        std::string_view error;  // empty: accepted
        std::string_view ws_url = "";
        // A missing session is expected as JSON null, whose wire text is "null", rather than as an
        // error.
        std::string_view session = "null";
    } cases[] = {
        {"accepted", R"({"provider":"gemini","wsUrl":"wss://x/y?key=k","session":{"setup":{"a":1}}})", "",
         "wss://x/y?key=k", R"({"setup":{"a":1}})"},
        {"no session gives null", R"({"provider":"gemini","wsUrl":"wss://x"})", "", "wss://x"},
        {"empty address passes", R"({"provider":"gemini","wsUrl":""})", "", ""},
        {"provider in other case", R"({"provider":"Gemini","wsUrl":"wss://x"})", kNoAccount},
        {"provider missing", R"({"wsUrl":"wss://x"})", kNoAccount},
        {"provider not a string", R"({"provider":1,"wsUrl":"wss://x"})", kNoAccount},
        {"provider checked before the address", R"({"provider":"other"})", kNoAccount},
        {"address a number", R"({"provider":"gemini","wsUrl":5})", kNoAddress},
        {"address missing", R"({"provider":"gemini"})", kNoAddress},
        {"reply not an object", R"(["gemini"])", kNoAccount},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto token = token_from_reply(Json::parse(c.reply));
        if (!c.error.empty()) {
            ASSERT_FALSE(token);
            EXPECT_EQ(token.error(), c.error);
            // A refused reply holds no token, so the checks below must not dereference it.
            continue;
        }
        ASSERT_TRUE(token) << token.error();
        EXPECT_EQ(token->ws_url, c.ws_url);
        EXPECT_EQ(wire_text(token->session), c.session);
    }
}
