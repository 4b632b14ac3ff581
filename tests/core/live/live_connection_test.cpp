/*
 * Runs the live connection against a scripted fake service and checks both directions of its
 * traffic. A test sets the script, opens a Session, sends audio through the handle, then compares
 * the events received and the messages the fake recorded with what it expects. The script has to
 * be in place before connecting, because the set-up exchange is part of connect. Its await steps
 * hold back a reply until the text that should cause it has arrived, which fixes the order.
 * Sending and reading end separately: a reader that stopped at a goAway leaves the handle usable,
 * and dropping the handle still sends what was queued.
 */
#include "core/live/live_connection.h"

#include <gtest/gtest.h>

#include "core/base/base64.h"
#include "peers/fake_realtime.h"
#include "support/log_capture.h"

using namespace tavorin;
using namespace tavorin::live;
using namespace std::chrono_literals;
using json::Json;
using test::FakeRealtime;
using test::RealtimeRecord;
using test::RealtimeStep;

namespace tavorin::live {
// GoogleTest finds this through argument-dependent lookup, so it has to stand in the namespace of
// LiveEvent; a failed comparison then shows the kind as a number and the text.
void PrintTo(const LiveEvent& event, std::ostream* out) {
    *out << "{" << static_cast<int>(event.kind) << ", \"" << event.text << "\"}";
}
}  // namespace tavorin::live

namespace {

using Script = std::vector<RealtimeStep>;

// The added steps run only once the fake has played its part of the set-up, so they act on an open
// connection.
Script ready_then(Script more) {
    Script steps = RealtimeStep::ready();
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
}

// The limits are long enough not to matter unless a test shortens one, and the fake's own
// authority is what lets a TLS test succeed.
ConnectOptions options_for(const FakeRealtime& server, std::chrono::milliseconds setup_reply = 5s) {
    ConnectOptions options;
    options.timing.step = 5s;
    options.timing.setup_reply = setup_reply;
    options.ca_file = server.ca_file();
    return options;
}

// One connection attempt with its event queue.
struct Session {
    channel::Receiver<LiveEvent> events;
    // Holds the handle or the error text. Assigning an error destroys the handle, which is how the
    // tests drop a connection while they keep its events.
    std::expected<LiveConnection, std::string> connection;

    // Empty both for a timeout and for a closed queue; reader_ended tells the two apart.
    std::optional<LiveEvent> next_event(std::chrono::milliseconds timeout = 5s) {
        return events.receive_for(timeout).value;
    }
    // True once the reader has dropped its end of the event queue.
    bool reader_ended(std::chrono::milliseconds timeout = 5s) {
        // An event still waiting is returned first and makes this false, so a true result also
        // shows that no further event came.
        return events.receive_for(timeout).status == channel::Status::Closed;
    }
};

Session open(const std::string& url, const ConnectOptions& options, Json session = nullptr) {
    auto [tx, rx] = channel::make<LiveEvent>();
    Session s{std::move(rx), {}};
    // The only sender is given away here. If the test kept one, the queue could not report Closed
    // when the reader ends.
    s.connection = connect(RealtimeToken{url, std::move(session)}, std::move(tx), options);
    return s;
}

Session open(const FakeRealtime& server, Script script, Json session = nullptr) {
    // The cast relies on the servers passed in not being const objects. The script is stored
    // before open, since connect returns only after readiness or failure.
    const_cast<FakeRealtime&>(server).set_script(std::move(script));
    return open(server.url(), options_for(server), std::move(session));
}

std::string audio_of(const std::string& text) {
    Json value = Json::parse(text);
    // A value that is not base64 becomes "?", so the caller's comparison fails with a readable
    // difference.
    return base64::decode(value["realtimeInput"]["audio"]["data"].get<std::string>()).value_or("?");
}

LiveEvent status(std::string text) {
    return {LiveEvent::Kind::Status, std::move(text)};
}

}  // namespace

TEST(LiveConnection, SetupFirstThenTheTakeInOrder) {
    test::LogCapture logs;
    FakeRealtime server;
    // Finals come only once the take is over, as the real service sends them.
    Session s = open(server, ready_then({RealtimeStep::await_text("activityEnd"),
                                         RealtimeStep::send(R"({"serverContent":{"inputTranscription":)"
                                                            R"({"text":" Bonjour  docteur "}}})")}));
    ASSERT_TRUE(s.connection) << s.connection.error();
    // The lengths are needed for the zero bytes, and the bytes above 0x7F would show a mistake of
    // signedness or text encoding.
    const std::string first("\x01\x00\xFF\x7F", 4), second("\x00\x80\x10\x00", 4);
    ASSERT_TRUE(send_audio(*s.connection, first));
    ASSERT_TRUE(send_audio(*s.connection, second));
    ASSERT_TRUE(send_activity_end(*s.connection));

    // Spaces at the ends are cut and a run inside becomes one. The service sends this only after
    // activityEnd, so all five texts are recorded by now.
    EXPECT_EQ(s.next_event(), (LiveEvent{LiveEvent::Kind::Final, "Bonjour docteur"}));
    auto texts = server.record().texts();
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[0], wire_text(default_setup()));
    // No call in the test asks for activityStart; the connection itself puts it between the set-up
    // and the first chunk.
    EXPECT_EQ(texts[1], R"({"realtimeInput":{"activityStart":{}}})");
    EXPECT_EQ(audio_of(texts[2]), first);
    EXPECT_EQ(audio_of(texts[3]), second);
    EXPECT_EQ(texts[4], R"({"realtimeInput":{"activityEnd":{}}})");
    // The address carries a credential and the audio is the patient's: nothing of it is logged.
    EXPECT_EQ(logs.all(), "");
}

TEST(LiveConnection, FirstMessageComesFromTheSessionOnlyWhenItHasSetup) {
    struct Case {
        std::string_view name;
        // Only an object with a "setup" key is sent, and then whole, with its other keys; the
        // key's value may be null. Anything else gives way to default_setup().
        Json session;
        std::string expected;
    } cases[] = {
        {"whole session with setup", Json{{"setup", {{"model", "m"}}}, {"other", 1}},
         R"({"other":1,"setup":{"model":"m"}})"},
        {"setup null sent unchanged", Json{{"setup", nullptr}}, R"({"setup":null})"},
        {"null session", nullptr, wire_text(default_setup())},
        {"string session", "setup", wire_text(default_setup())},
        {"object without setup", Json{{"config", 1}}, wire_text(default_setup())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRealtime server;
        // The fake awaits any text: a first message without "setup" must still reach it.
        Session s = open(
            server, {RealtimeStep::await_text(""), RealtimeStep::send(R"({"setupComplete":{}})")}, c.session);
        ASSERT_TRUE(s.connection) << s.connection.error();
        ASSERT_FALSE(server.record().texts().empty());
        EXPECT_EQ(server.record().texts().front(), c.expected);
    }
}

TEST(LiveConnection, WaitForReadiness) {
    struct Case {
        std::string_view name;
        // The presence of a key decides, not its value: a null error fails the attempt, and
        // setupComplete wins when both are there. The error is shown as JSON, so a string keeps
        // its quotes and an object has its keys sorted. Messages with neither key, or that are not
        // JSON, are skipped while waiting, and a close is reported with a fixed text instead of
        // its reason.
        Script before_ready;
        std::string expected_error;  // empty: the connection opens
    } cases[] = {
        {"other message dropped first",
         {RealtimeStep::send(R"({"serverContent":{"inputTranscription":)"
                             R"({"text":"perdu"}}})"),
          RealtimeStep::send(R"({"setupComplete":{}})")},
         ""},
        {"non-json ignored",
         {RealtimeStep::send("pas du json"), RealtimeStep::send(R"({"setupComplete":{}})")},
         ""},
        {"ready in a binary message", {RealtimeStep::send_binary(R"({"setupComplete":{}})")}, ""},
        {"ping answered, then ready",
         {RealtimeStep::ping(), RealtimeStep::send(R"({"setupComplete":{}})")},
         ""},
        {"ready wins over error",
         {RealtimeStep::send(R"({"error":{"message":"x"},"setupComplete":{}})")},
         ""},
        {"error string",
         {RealtimeStep::send(R"({"error":"bad model"})")},
         R"(dictée en direct : "bad model")"},
        {"error object compact and sorted",
         {RealtimeStep::send(R"({"error":{"message":"x","code":3}})")},
         R"(dictée en direct : {"code":3,"message":"x"})"},
        {"error null", {RealtimeStep::send(R"({"error":null})")}, "dictée en direct : null"},
        {"closed with a reason", {RealtimeStep::close(1008, "quota")}, "dictée en direct : connexion fermée"},
        {"dropped", {RealtimeStep::drop()}, "dictée en direct : connexion fermée"},
        {"silence", {}, "dictée en direct : pas de réponse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRealtime server;
        Script script{RealtimeStep::await_text("setup")};
        script.insert(script.end(), c.before_ready.begin(), c.before_ready.end());
        server.set_script(script);
        // Only the silent case waits out the limit; the others answer at once.
        bool silent = c.before_ready.empty();
        Session s = open(server.url(), options_for(server, silent ? 300ms : 5s));
        if (c.expected_error.empty()) {
            ASSERT_TRUE(s.connection) << s.connection.error();
            // What came before readiness never reaches the events.
            EXPECT_EQ(s.next_event(100ms), std::nullopt);
        } else {
            ASSERT_FALSE(s.connection);
            EXPECT_EQ(s.connection.error(), c.expected_error);
            EXPECT_TRUE(s.reader_ended(100ms)) << "the event queue's sending end is dropped on failure";
        }
    }
}

TEST(LiveConnection, ReadinessLimitStartsAfterTheFirstMessage) {
    FakeRealtime server;
    server.set_script({RealtimeStep::await_text("setup"), RealtimeStep::pause_for(150ms),
                       RealtimeStep::send(R"({"setupComplete":{}})")});
    Session s = open(server.url(), options_for(server, 1s));
    EXPECT_TRUE(s.connection);

    server.set_script({RealtimeStep::await_text("setup")});
    auto started = std::chrono::steady_clock::now();
    Session silent = open(server.url(), options_for(server, 200ms));
    ASSERT_FALSE(silent.connection);
    EXPECT_EQ(silent.connection.error(), "dictée en direct : pas de réponse");
    // This is under the 5 s allowed for the other steps, so passing shows that the 200 ms set-up
    // limit ended the wait; the rest is margin for slow machines.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(LiveConnection, RefusedUpgrade) {
    FakeRealtime server(FakeRealtime::Options{.refuse_upgrade = true});
    Session s = open(server, RealtimeStep::ready());
    ASSERT_FALSE(s.connection);
    EXPECT_EQ(s.connection.error(), "connexion en direct : handshake refused (HTTP 403)");
    // The set-up message is a frame, so none may go out when the upgrade is refused.
    EXPECT_TRUE(server.record().frames.empty());
}

TEST(LiveConnection, HandshakeUsesTheAddressUnchangedAndOffersNothingMore) {
    FakeRealtime server;
    server.set_script(RealtimeStep::ready());
    // The escapes %2F and %3D have to arrive as written; decoding them would change the query the
    // service receives.
    const std::string target = "/ws/v1beta.Live?key=a%2Fb%3D&x=1";
    Session s = open(server.url(target), options_for(server));
    ASSERT_TRUE(s.connection) << s.connection.error();
    auto record = server.record();
    ASSERT_EQ(record.handshakes.size(), 1u);
    const auto& handshake = record.handshakes[0];
    EXPECT_EQ(handshake.target, target);
    EXPECT_EQ(handshake.headers.at("host"), "127.0.0.1:" + std::to_string(server.port()));
    // In WebSocket a server may pick only from the subprotocols and extensions that the client
    // offers, so offering none keeps both out of use.
    for (const char* absent :
         {"origin", "authorization", "sec-websocket-protocol", "sec-websocket-extensions", "cookie"}) {
        EXPECT_EQ(handshake.headers.count(absent), 0u) << absent;
    }
}

TEST(LiveConnection, AddressesRefusedBeforeAnyTraffic) {
    struct Case {
        std::string_view name;
        // SECRET marks where the credential goes; finding it in an error would show that the
        // address was repeated there.
        std::string url;
    } cases[] = {
        {"empty", ""},
        {"not an address", "pas une adresse key=SECRET"},
        {"http scheme", "http://127.0.0.1:1/?key=SECRET"},
        {"no host", "wss:///live?key=SECRET"},
        {"bad port", "wss://example.test:0/?key=SECRET"},
        // Patient audio goes only over TLS outside the loopback interface.
        {"plain ws to a remote host", "ws://192.0.2.1:9/live?key=SECRET"},
        {"plain ws to a name", "ws://realtime.example.test/live?key=SECRET"},
    };
    test::LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = std::chrono::steady_clock::now();
        Session s = open(c.url, ConnectOptions{});
        ASSERT_FALSE(s.connection);
        EXPECT_TRUE(s.connection.error().starts_with("connexion en direct : ")) << s.connection.error();
        EXPECT_EQ(s.connection.error().find("SECRET"), std::string::npos) << s.connection.error();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    }
    EXPECT_EQ(logs.all(), "");
}

// Plain ws reaches a loopback port only where the build takes plain loopback addresses (the tests'
// fake service); a release build opens wss alone, so another user listening there gets nothing.
TEST(LiveConnection, PlainWsToLoopbackOnlyWhereTheBuildAllowsIt) {
    EXPECT_TRUE(ConnectOptions{}.loopback_ws == build::loopback_http);
    struct Case {
        std::string_view name;
        bool loopback_ws;
        bool connects;
    };
    // Both settings are given by hand, so one build of the tests covers both outcomes.
    const Case cases[] = {{"release", false, false}, {"debug", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        FakeRealtime server;
        server.set_script(RealtimeStep::ready());
        ConnectOptions options = options_for(server);
        options.loopback_ws = c.loopback_ws;
        Session s = open(server.url("/ws?key=SECRET"), options);
        ASSERT_EQ(s.connection.has_value(), c.connects);
        if (!c.connects) {
            EXPECT_EQ(s.connection.error(), "connexion en direct : unencrypted ws is refused");
            // Zero connections, not only zero handshakes: the refusal comes before TCP.
            EXPECT_EQ(server.record().connections, 0) << "not a byte of the credential went out";
        }
    }
}

TEST(LiveConnection, WssWithTrustedCertificateByAddressAndByName) {
    FakeRealtime server(FakeRealtime::Options{.security = FakeRealtime::Security::Tls});
    // The step waits for activityStart, so the text cannot come before the take has begun.
    // interimInputTranscription becomes a Partial, where inputTranscription gives a Final.
    server.set_script(ready_then({RealtimeStep::await_text("activityStart"),
                                  RealtimeStep::send(R"({"serverContent":{"interimInputTranscription":)"
                                                     R"({"text":"en cours"}}})")}));
    // "localhost" may resolve to ::1 first, where nothing listens: the next address is tried.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        Session s = open(server.url("/live?key=k", host), options_for(server));
        ASSERT_TRUE(s.connection) << s.connection.error();
        ASSERT_TRUE(send_audio(*s.connection, "pcm!"));
        EXPECT_EQ(s.next_event(), (LiveEvent{LiveEvent::Kind::Partial, "en cours"}));
    }
    // One for each host name, both served by the same script; a try at ::1 does not reach the fake
    // and is not counted.
    EXPECT_EQ(server.record().handshakes.size(), 2u);
}

TEST(LiveConnection, WssRefusesCertificatesItCannotTrust) {
    struct Case {
        std::string_view name;
        FakeRealtime::Security security;
        std::string ca_file;  // "server": the test authority of the fake
    } cases[] = {
        {"unknown authority", FakeRealtime::Security::TlsUntrusted, "server"},
        {"another host name", FakeRealtime::Security::TlsWrongName, "server"},
        {"system trust store only", FakeRealtime::Security::Tls, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRealtime server(FakeRealtime::Options{.security = c.security});
        server.set_script(RealtimeStep::ready());
        ConnectOptions options = options_for(server);
        // With no file named, only the system's store can vouch for the certificate, and the
        // fake's test authority is not expected there.
        if (c.ca_file.empty()) {
            options.ca_file.clear();
        }
        Session s = open(server.url(), options);
        ASSERT_FALSE(s.connection);
        EXPECT_TRUE(s.connection.error().starts_with("connexion en direct : TLS: ")) << s.connection.error();
        // The upgrade request carries the address's query, so it must not be sent before the
        // certificate is accepted.
        EXPECT_TRUE(server.record().handshakes.empty());
    }
}

TEST(LiveConnection, EveryConnectStepHasALimit) {
    // The fake listens but never takes the connection: the kernel completes TCP, nothing answers.
    for (auto security : {FakeRealtime::Security::Plain, FakeRealtime::Security::Tls}) {
        SCOPED_TRACE(security == FakeRealtime::Security::Plain ? "ws" : "wss");
        FakeRealtime server(FakeRealtime::Options{.security = security, .never_accept = true});
        ConnectOptions options = options_for(server);
        // Cuts the limit that both kinds run into: ws waits for the answer to its upgrade, wss for
        // the TLS handshake. The 3 s below are under the usual 5 s, so passing shows that the
        // shortened limit ended the attempt.
        options.timing.step = 200ms;
        auto started = std::chrono::steady_clock::now();
        Session s = open(server.url(), options);
        ASSERT_FALSE(s.connection);
        EXPECT_TRUE(s.connection.error().starts_with("connexion en direct : ")) << s.connection.error();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    }
}

TEST(LiveConnection, EndingsAfterReadiness) {
    struct Case {
        std::string_view name;
        Script after_ready;
        // A close with an empty reason gives empty text, while one with no payload, or a dropped
        // connection, gives the fixed text. A service error gives its message alone, not the JSON
        // shown before readiness. Two goAway messages give one event, because the reader ends at
        // the first.
        LiveEvent expected;
    } cases[] = {
        {"close with a reason", {RealtimeStep::close(4000, "quota")}, status("quota")},
        {"close without payload", {RealtimeStep::close_without_payload()}, status("connexion fermée")},
        {"close with an empty reason", {RealtimeStep::close(1000, "")}, status("")},
        {"connection dropped", {RealtimeStep::drop()}, status("connexion fermée")},
        {"go away",
         {RealtimeStep::send(R"({"goAway":{}})"), RealtimeStep::send(R"({"goAway":{}})")},
         status("session renouvelée")},
        {"service error", {RealtimeStep::send(R"({"error":{"message":"Quota"}})")}, status("Quota")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRealtime server;
        Session s = open(server, ready_then(c.after_ready));
        ASSERT_TRUE(s.connection) << s.connection.error();
        EXPECT_EQ(s.next_event(), c.expected);
        // One Status and the reader is gone.
        EXPECT_TRUE(s.reader_ended());
    }
}

TEST(LiveConnection, GoAwayLeavesTheConnectionOpenForSending) {
    FakeRealtime server;
    Session s = open(server, ready_then({RealtimeStep::send(R"({"goAway":{}})")}));
    ASSERT_TRUE(s.connection) << s.connection.error();
    EXPECT_EQ(s.next_event(), status("session renouvelée"));
    // goAway ends only the reader; the writing side is still up.
    EXPECT_TRUE(is_open(*s.connection));
    ASSERT_TRUE(send_audio(*s.connection, "xy"));
    // The set-up, activityStart and the one chunk make three.
    EXPECT_TRUE(server.wait_for([](const RealtimeRecord& r) { return r.texts().size() == 3; }));
}

TEST(LiveConnection, AServiceThatClosedMakesTheQueueCloseAtTheNextSend) {
    FakeRealtime server;
    Session s = open(server, ready_then({RealtimeStep::drop()}));
    ASSERT_TRUE(s.connection) << s.connection.error();
    EXPECT_EQ(s.next_event(), status("connexion fermée"));
    // A send may still be accepted after the service has gone, as the failure shows only once the
    // writing side meets it. The loop therefore sends until is_open turns false, with a deadline
    // so that a handle that stays open fails the test instead of hanging it.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (is_open(*s.connection) && std::chrono::steady_clock::now() < deadline) {
        (void)send_audio(*s.connection, "xy");  // refused once the close is seen
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(is_open(*s.connection));
    EXPECT_FALSE(send_audio(*s.connection, "xy"));
}

TEST(LiveConnection, DroppingTheHandleSendsQueuedTextsThenAClose) {
    FakeRealtime server;
    Session s = open(server, RealtimeStep::ready());
    ASSERT_TRUE(s.connection) << s.connection.error();
    for (int i = 0; i < 20; ++i) {
        // Each chunk is filled with its own index, so a lost or swapped one shows up in the
        // comparison below.
        EXPECT_TRUE(send_audio(*s.connection, std::string(3200, static_cast<char>(i))));
    }
    EXPECT_TRUE(send_activity_end(*s.connection));
    // Destroys the handle while texts may still be queued; they have to go out before the close
    // frame.
    s.connection = std::unexpected(std::string("dropped"));

    // The close is the last frame the client sends, so once it is recorded the texts are complete.
    ASSERT_TRUE(server.wait_for([](const RealtimeRecord& r) { return !r.client_closes.empty(); }));
    auto record = server.record();
    EXPECT_EQ(record.client_closes, std::vector<std::uint16_t>{1000});
    auto texts = record.texts();
    ASSERT_EQ(texts.size(), 23u);  // set-up, activity start, 20 chunks, activity end
    for (int i = 0; i < 20; ++i) {
        // Chunks start at index 2, after the set-up and activityStart; the last is at 21, and
        // activityEnd follows at 22.
        EXPECT_EQ(audio_of(texts[2 + i]), std::string(3200, static_cast<char>(i)));
    }
    EXPECT_EQ(texts.back(), R"({"realtimeInput":{"activityEnd":{}}})");
    // The service answers the close; the reader reports it and ends.
    EXPECT_EQ(s.next_event(), status(""));
    EXPECT_TRUE(s.reader_ended());
}

// A binary message is read like a text one, and the two bytes that are not JSON give no event and
// do not end the reader, since "trois" still arrives after them.
TEST(LiveConnection, PingsAreAnsweredAndTextsFollowEachOther) {
    FakeRealtime server;
    Session s =
        open(server, ready_then({RealtimeStep::ping(),
                                 RealtimeStep::send(R"({"serverContent":{"interimInputTranscription":)"
                                                    R"({"text":"un"}}})"),
                                 RealtimeStep::send_binary(R"({"serverContent":{"inputTranscription":)"
                                                           R"({"text":"un deux"}}})"),
                                 RealtimeStep::send_binary("\xFF\xFE"),
                                 RealtimeStep::send(R"({"serverContent":{"inputTranscription":)"
                                                    R"({"text":"trois"}}})")}));
    ASSERT_TRUE(s.connection) << s.connection.error();
    EXPECT_EQ(s.next_event(), (LiveEvent{LiveEvent::Kind::Partial, "un"}));
    EXPECT_EQ(s.next_event(), (LiveEvent{LiveEvent::Kind::Final, "un deux"}));
    EXPECT_EQ(s.next_event(), (LiveEvent{LiveEvent::Kind::Final, "trois"}));
    // The pong travels apart from the events, so it is waited for and not read at once.
    EXPECT_TRUE(server.wait_for([](const RealtimeRecord& r) { return r.pongs == 1; }));
}

TEST(LiveConnection, ReaderEndsQuietlyWhenNobodyListens) {
    FakeRealtime server;
    Session s = open(server, ready_then({RealtimeStep::await_text("activityEnd"),
                                         RealtimeStep::send(R"({"serverContent":{"inputTranscription":)"
                                                            R"({"text":"perdu"}}})"),
                                         RealtimeStep::send(R"({"serverContent":{"inputTranscription":)"
                                                            R"({"text":"perdu"}}})")}));
    ASSERT_TRUE(s.connection) << s.connection.error();
    // The receiver goes before activityEnd is sent, so by the time the fake sends its finals
    // nobody can take them.
    s.events.reset();
    EXPECT_TRUE(send_audio(*s.connection, "ab"));
    EXPECT_TRUE(send_activity_end(*s.connection));
    // The writer still works; dropping the handle then closes cleanly.
    ASSERT_TRUE(server.wait_for([](const RealtimeRecord& r) { return r.texts().size() == 4; }));
    s.connection = std::unexpected(std::string("dropped"));
    // The close frame still goes out although the events had lost their receiver.
    EXPECT_TRUE(server.wait_for([](const RealtimeRecord& r) { return r.client_closes.size() == 1; }));
}
