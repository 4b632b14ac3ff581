/*
 * Drives the service client over real HTTP against a fake service on loopback, which is scripted
 * with replies first and then asked which requests it received. Most calls name an operation that
 * is joined to the client's base address, while transcription is posted straight to a full address
 * of its own. A reply comes back as either a JSON value or an ApiError, and the tests check both
 * the variant and the French text built from it. The remaining tests cover how settings become a
 * client, which addresses may receive the token, and what the log may hold. The helpers at the top
 * supply a client and settings that work, so that a test changes only what it is about.
 */
#include "core/service/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "peers/fake_service.h"
#include "support/log_capture.h"
#include "support/write_keys.h"

using namespace tavorin;
using api::ApiClient;
using api::ApiError;
using json::Json;
using test::FakeReply;
using test::FakeService;
using namespace std::chrono_literals;

namespace {

ApiClient client_of(const FakeService& service) {
    // Base address, transcription address and token all come from the fake itself, so a call that
    // fails does so because of what the test scripted or changed.
    ApiClient client =
        ApiClient::create(service.base_url(), service.transcription_url(), std::string(FakeService::token));
    // Shortens the second in which call limits are counted. A limit of 30 then runs out after 30 ×
    // 50 ms = 1.5 s, while the error text still speaks of 30 s. Tests that measure elapsed time
    // depend on this value.
    client.timing.second = std::chrono::milliseconds(50);
    return client;
}

// A loopback port on which nobody listens.
std::uint16_t closed_port() {
    // The port is found by letting the kernel assign one. The zero-initialised address asks for
    // port 0, bind picks a free port, getsockname reads back which one, and close releases it. The
    // socket never listens, so a connection to that port is refused at once instead of hanging.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // An in-out argument: getsockname reads the room available from it and writes back the length
    // used, so it has to be set beforehand.
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    // The kernel stores the port in network byte order. Without the conversion the address built
    // from it would name another port on a little-endian machine.
    return ntohs(address.sin_port);
}

// Settings that from_config accepts as they stand. The base address is left unset on purpose, so
// it has to be derived from the transcription address; tests then break or override one field at a
// time.
config::AgentConfig signed_in(const FakeService& service) {
    config::AgentConfig settings;
    // The value is compared exactly: "Tavorin" with a capital counts as signed out further down.
    settings.transcriber = "tavorin";
    settings.api_token = std::string(FakeService::token);
    settings.api_url = service.transcription_url();
    return settings;
}

}  // namespace

TEST(ApiCall, SendsCompactSortedBodyWithTokenAndUserAgent) {
    FakeService service;
    service.script("setReport", FakeReply::json({{"ok", true}}));
    // The keys are given out of order at both the top level and inside the attachment, and the
    // values include a null, a space and an accented letter, so each serialisation rule has
    // something to act on.
    json::Json body = {{"reportId", "r1"},
                       {"attachments", {{{"z", 1}, {"a", {{"y", "é"}, {"b", nullptr}}}}}},
                       {"content", "x y"}};
    // The calls that change a report pass a write key as first argument; the plain reads below use
    // the overload without it.
    auto reply = api::call(test::write_key(), client_of(service), "setReport", body, 30);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(*reply, (json::Json{{"ok", true}}));
    auto request = service.last("setReport");
    // Checked with ASSERT before the rest, so that a request that never arrived ends the test here
    // with a clear message instead of a row of mismatches.
    ASSERT_EQ(request.operation, "setReport") << "no such call";
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/setReport");
    // Keys are sorted at each depth (attachments, content, reportId, then a before z, then b
    // before y), no white space is added between tokens, null is kept, and é goes out as UTF-8
    // rather than as an escape. The space in "x y" survives because it belongs to a value.
    EXPECT_EQ(request.body,
              R"({"attachments":[{"a":{"b":null,"y":"é"},"z":1}],"content":"x y","reportId":"r1"})");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + std::string(FakeService::token));
    EXPECT_EQ(request.header("User-Agent"), "TavorinAgent/0.1.0 (desktop)");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
}

// An operation name may itself contain a slash, and it must reach the service as further path
// segments, not in escaped form.
TEST(ApiCall, OperationPathJoinsTheBaseWithOneSlash) {
    FakeService service;
    service.script("getReport", FakeReply::json({{"report", nullptr}}));
    service.script("axenita/reportSections", FakeReply::json({{"sections", json::Json::array()}}));
    ApiClient client = client_of(service);
    // Both trailing slashes are cut when the client is created, so the path joined later holds
    // exactly one. Leaving them in would give /api///getReport.
    client = ApiClient::create(service.base_url() + "//", client.transcription_url, client.token);
    EXPECT_EQ(client.base_url, service.base_url());
    ASSERT_TRUE(api::call(client, "getReport", {{"reportId", "r"}}, 30));
    ASSERT_TRUE(api::call(client, "axenita/reportSections", {{"reportId", "r"}}, 30));
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/api/getReport");
    EXPECT_EQ(requests[1].path, "/api/axenita/reportSections");
    // A base without a trailing slash is left as it is.
    EXPECT_EQ(ApiClient::create("https://h.test/api", "", "t").base_url, "https://h.test/api");
}

TEST(ApiCall, TranscriptionGoesToItsOwnAddress) {
    FakeService service;
    service.script("transcription", FakeReply::json({{"transcript", "bonjour"}}));
    ApiClient client = client_of(service);
    // post_json takes the complete address, and the operation name serves as a label here, not as
    // a part of the path. Its limit is a duration, where call takes a number of seconds.
    auto reply = api::post_json(client, client.transcription_url, "transcription", {{"audio", "AAAA"}},
                                std::chrono::milliseconds(1000));
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ((*reply)["transcript"], "bonjour");
    EXPECT_EQ(service.count("transcription"), 1u);
    EXPECT_EQ(service.last("transcription").path, FakeService::transcription_path);
}

// The rule has two halves. A 200 is a success even when its body is empty or unreadable, and then
// yields JSON null. Other statuses here are errors, and the service's message is appended only
// when it is a string or an array holding strings.
TEST(ApiCall, RepliesBecomeValuesOrFrenchErrors) {
    struct Case {
        std::string_view name;
        FakeReply reply;
        std::optional<json::Json> value;  // none: an error
        std::string text;                 // display text of the error
    };
    // In the array case the strings are joined with a comma and the number is skipped, so {"a", 2,
    // "b"} reads "a, b". A message that is an object, an HTML body or no body at all leaves just
    // the operation and the status. A 401 has a fixed text that ignores its body, and a 302 is
    // reported as it is, without a second request.
    const std::vector<Case> cases = {
        {"200 object", FakeReply::json({{"a", 1}}), json::Json{{"a", 1}}, ""},
        {"200 empty body", FakeReply::empty(200), json::Json(nullptr), ""},
        {"200 html", FakeReply::text("<html>oops</html>", 200, "text/html"), json::Json(nullptr), ""},
        {"200 cut off", FakeReply::malformed(200), json::Json(nullptr), ""},
        {"401 with body", FakeReply::json({{"message", "expired"}}, 401), {}, "jeton refusé (HTTP 401)"},
        {"500 message string",
         FakeReply::json({{"message", "panne"}}, 500),
         {},
         "getReport : HTTP 500 \u2014 panne"},
        {"500 message array",
         FakeReply::json({{"message", {"a", 2, "b"}}}, 500),
         {},
         "getReport : HTTP 500 \u2014 a, b"},
        {"404 no body", FakeReply::empty(404), {}, "getReport : HTTP 404"},
        {"400 message object", FakeReply::json({{"message", {{"x", 1}}}}, 400), {}, "getReport : HTTP 400"},
        {"502 html",
         FakeReply::text("<html>bad gateway</html>", 502, "text/html"),
         {},
         "getReport : HTTP 502"},
        {"redirect not followed", FakeReply{.status = 302, .body = ""}, {}, "getReport : HTTP 302"},
    };
    FakeService service;
    ApiClient client = client_of(service);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Scripting the same operation again sets the answer for the next round, so one service
        // and one client serve the whole table.
        service.script("getReport", c.reply);
        auto reply = api::call(client, "getReport", {{"reportId", "r"}}, 30);
        // Tests whether a value is expected at all, not what it is. An optional that holds JSON
        // null is engaged, so the empty and unreadable 200 replies take this branch.
        if (c.value) {
            ASSERT_TRUE(reply) << reply.error().text();
            EXPECT_EQ(*reply, *c.value);
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().text(), c.text);
        }
    }
}

// What the doctor is told of a failure: its kind and what to do, one text a kind whatever the call,
// never a status, an operation or the service's own words; an operation's own message stays.
TEST(ApiError, TheDoctorIsToldTheKindOfFailure) {
    struct Case {
        std::string_view name;
        ApiError error;
        api::FailureKind kind;
    };
    using E = ApiError;
    // The status alone decides the kind for an HTTP error. 408, 504 and 524 join the client's own
    // time-out as TooLong, 429 and 503 are Busy, 502 counts as Unreachable like a failed
    // connection, 500 is Failed, and the 400 and 404 here share Refused with a rejected token. A
    // new status rule needs a row here.
    const Case cases[] = {
        {"no session", E{E::NotConfigured{}}, api::FailureKind::NotSignedIn},
        {"token refused", E{E::Unauthorized{}}, api::FailureKind::Refused},
        {"bad request", E{E::Http{"processReport", 400, "templateKey must be a string"}},
         api::FailureKind::Refused},
        {"not found", E{E::Http{"getReport", 404, std::nullopt}}, api::FailureKind::Refused},
        {"request time-out", E{E::Http{"transcription", 408, std::nullopt}}, api::FailureKind::TooLong},
        {"too many requests", E{E::Http{"transcription", 429, std::nullopt}}, api::FailureKind::Busy},
        {"internal error", E{E::Http{"transcription", 500, "transcription failed"}},
         api::FailureKind::Failed},
        {"bad gateway", E{E::Http{"getReport", 502, std::nullopt}}, api::FailureKind::Unreachable},
        {"unavailable", E{E::Http{"getReport", 503, std::nullopt}}, api::FailureKind::Busy},
        {"gateway time-out", E{E::Http{"processReport", 504, std::nullopt}}, api::FailureKind::TooLong},
        {"the origin's time-out behind a proxy", E{E::Http{"processReport", 524, std::nullopt}},
         api::FailureKind::TooLong},
        {"no answer in time", E{E::Timeout{60}}, api::FailureKind::TooLong},
        {"no connection", E{E::Network{"Could not resolve host: api.tavorin.example"}},
         api::FailureKind::Unreachable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(api::kind_of(c.error), c.kind);
        std::string said = c.error.user_text();
        // Comparing with the text of the kind proves that the operation, the status and the
        // message had no influence on what is shown.
        EXPECT_EQ(said, std::string(api::kind_text(c.kind).value()));
        // Each of these fragments occurs in an error above or in its technical text: "must be"
        // comes from the 400 message, "failed" from the 500 message and "api.tavorin" from the
        // resolver error. Finding one would mean that a technical detail leaked through.
        for (std::string_view technical :
             {"HTTP", "processReport", "getReport", "transcription", "api.tavorin", "must be", "failed"}) {
            EXPECT_EQ(said.find(technical), std::string::npos) << technical << " in " << said;
        }
        EXPECT_NE(said.find("réessayez"), std::string::npos) << "says what to do: " << said;
    }
    // Nothing went out: the operation's own message is the text.
    ApiError own{ApiError::Other{"dictée trop longue pour l'envoi direct (max ≈ 3 min 50)"}};
    // Local is the one kind tested whose wording is not shared: the message depends on the
    // operation, so user_text has to pass it on unchanged, figures included.
    EXPECT_EQ(api::kind_of(own), api::FailureKind::Local);
    EXPECT_EQ(own.user_text(), "dictée trop longue pour l'envoi direct (max ≈ 3 min 50)");
}

TEST(ApiCall, EveryReplyIsBoundedToWhatItsOperationHolds) {
    // A JSON object of exactly `bytes` bytes.
    auto reply_of = [](std::size_t bytes) {
        std::string body = R"({"transcript":"Bonjour"})";
        // Pads with spaces just before the closing brace, where JSON ignores white space, so the
        // size changes but the value does not. The unpadded body has 24 bytes, and a smaller
        // request would wrap the unsigned subtraction round to a huge count.
        body.insert(body.size() - 1, std::string(bytes - body.size(), ' '));
        return FakeReply::text(body, 200, "application/json");
    };
    struct Case {
        std::string_view operation;
        std::size_t bytes;
        bool taken;
    };
    // Each limit is tried at its edge. Exactly the limit is accepted and one byte more is refused.
    // The third row sends getReport one byte more than a transcription may have and expects
    // success, which shows that the limit is chosen by operation and not shared.
    const Case cases[] = {
        {"transcription", api::reply_limits::transcription, true},
        {"transcription", api::reply_limits::transcription + 1, false},
        {"getReport", api::reply_limits::transcription + 1, true},
        {"getReport", api::reply_limits::operation + 1, false},
    };
    FakeService service;
    ApiClient client = client_of(service);
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.operation, c.bytes));
        // The lookup goes by operation name, so the name handed to post_json matters even though
        // the address is given separately.
        EXPECT_EQ(api::reply_limit(c.operation), c.operation == "transcription"
                                                     ? api::reply_limits::transcription
                                                     : api::reply_limits::operation);
        service.script(std::string(c.operation), reply_of(c.bytes));
        // Transcription has its own address and therefore goes through post_json; the other
        // operation goes through call. Both routes have to enforce the limit.
        auto reply = c.operation == "transcription"
                         ? api::post_json(client, client.transcription_url, c.operation, Json::object(), 120s)
                         : api::call(test::write_key(), client, c.operation, Json::object(),
                                     120);  // 16 MiB under a loaded ASan
        if (c.taken) {
            ASSERT_TRUE(reply) << reply.error().text();
            EXPECT_EQ((*reply)["transcript"], "Bonjour");
        } else {
            ASSERT_FALSE(reply);
            // An oversized reply is reported as a network error that names the limit in bytes, and
            // the part already received is not returned.
            EXPECT_EQ(reply.error().text(),
                      fmt::format("réseau : réponse de plus de {} octets", api::reply_limit(c.operation)));
        }
    }
}

// The caller sees only a null value, the same as for an empty 200, so the warning is the one trace
// that tells a damaged reply from an empty one.
TEST(ApiCall, UnreadableSuccessIsLoggedWithTheOperation) {
    FakeService service;
    service.script("getReport", FakeReply::malformed(200));
    // The capture has to exist before the call, or the warning would be written before anything
    // collects it.
    test::LogCapture log;
    auto reply = api::call(client_of(service), "getReport", {{"reportId", "r"}}, 30);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->is_null());
    // Exactly one line is expected, which makes the index below valid and also rules out a second
    // message about the same reply.
    ASSERT_EQ(log.lines().size(), 1u) << log.all();
    EXPECT_THAT(log.lines()[0], ::testing::HasSubstr("[WARN]"));
    EXPECT_THAT(log.lines()[0], ::testing::HasSubstr("getReport"));
}

// Callers can branch on the variant and the numeric status without parsing the text, and
// formatting an error through fmt gives that same text.
TEST(ApiCall, StatusAndKindAreThereForCallers) {
    FakeService service;
    service.script("processReport", FakeReply::empty(524));
    auto reply = api::call(test::write_key(), client_of(service), "processReport", json::Json::object(), 95);
    ASSERT_FALSE(reply);
    ASSERT_TRUE(reply.error().is<ApiError::Http>());
    EXPECT_EQ(reply.error().status(), 524);
    // get returns a pointer to the held alternative. The ASSERT on is<Http> above must come first,
    // because the pointer is dereferenced straight away.
    EXPECT_EQ(reply.error().get<ApiError::Http>()->operation, "processReport");
    EXPECT_EQ(fmt::format("{}", reply.error()), "processReport : HTTP 524");
}

TEST(ApiCall, UnknownOperationIs404AndWrongTokenIs401) {
    FakeService service;
    ApiClient client = client_of(service);
    // Nothing is scripted for this name, and the fake answers such a call with 404.
    auto unknown = api::call(client, "noSuchOperation", json::Json::object(), 30);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "noSuchOperation : HTTP 404");
    // Scripted so that the operation is known to the fake. The failure that follows can then come
    // only from the token.
    service.script("getReport", FakeReply::json({{"report", nullptr}}));
    // The token is read from the client at the time of each call, so a change applies to the next
    // request without building a new client.
    client.token = "someone-else";
    auto refused = api::call(client, "getReport", json::Json::object(), 30);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<ApiError::Unauthorized>());
}

TEST(ApiCall, TimeOutCoversTheWholeExchange) {
    struct Case {
        std::string_view name;
        FakeReply reply;
    };
    // One reply never begins and the other is complete but arrives after 3 s. Both must end at the
    // limit, so the time spent waiting for the first byte is counted too.
    const std::vector<Case> cases = {
        {"stall before the head", FakeReply::stalled()},
        {"answer after the limit", FakeReply{.body = "{}", .delay = std::chrono::milliseconds(3000)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService service;
        service.script("getReport", c.reply);
        auto start = std::chrono::steady_clock::now();
        auto reply = api::call(client_of(service), "getReport", {{"reportId", "r"}}, 30);  // 30 × 20 ms
        auto elapsed = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(reply);
        EXPECT_TRUE(reply.error().is<ApiError::Timeout>());
        // The text quotes the limit the caller passed, not the time measured, hence 30 s although
        // the call took far less.
        EXPECT_EQ(reply.error().text(), "pas de réponse après 30 s");
        // The lower bound shows that the client did wait and did not fail at once. The upper bound
        // lies under the 3 s delay of the second case, so a client that waited for the late answer
        // would fail it.
        EXPECT_GE(elapsed, std::chrono::milliseconds(550));
        EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
    }
}

TEST(ApiCall, StopTokenAbandonsTheCall) {
    FakeService service;
    service.script("getReport", FakeReply::stalled());
    std::stop_source stop;
    // Declared after the stop source it refers to, so it is destroyed and joined first and never
    // touches a dead object.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    // A limit of 300 × 20 ms: libcurl looks at the stop about once a second while nothing moves, so the
    // call ends within that, long before its own limit.
    auto reply = api::call(client_of(service), "getReport", json::Json::object(), 300, stop.get_token());
    ASSERT_FALSE(reply);
    // A stop must be distinguishable from a slow service, since a time-out would tell the user
    // something that did not happen.
    EXPECT_FALSE(reply.error().is<ApiError::Timeout>());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
}

TEST(ApiCall, ConnectionRefusedIsANetworkError) {
    // The transcription address may stay empty here: call uses only the base, and an unused empty
    // address does not stop it.
    ApiClient client = ApiClient::create(fmt::format("http://127.0.0.1:{}/api", closed_port()), "", "tok");
    auto reply = api::call(client, "getReport", json::Json::object(), 30);
    ASSERT_FALSE(reply);
    ASSERT_TRUE(reply.error().is<ApiError::Network>());
    // Only the prefix is compared, as the rest is the transport's own wording.
    EXPECT_THAT(reply.error().text(), ::testing::StartsWith("réseau : "));
}

TEST(ApiCall, ConcurrentCallsShareTheClient) {
    FakeService service;
    // The handler sends back the id it was asked for. With one fixed reply for all, an answer
    // delivered to the wrong thread would go unnoticed.
    service.on("getReport", [](const test::RecordedRequest& request) {
        return FakeReply::json({{"id", request.json()["reportId"]}});
    });
    ApiClient client = client_of(service);
    std::vector<std::jthread> threads;
    std::atomic<int> right{0};
    for (int t = 0; t < 6; ++t) {
        // The loop variable is captured by value because it changes while the thread runs; the
        // client and the counter are meant to be shared and go by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                std::string id = fmt::format("r{}-{}", t, i);
                auto reply = api::call(client, "getReport", {{"reportId", id}}, 50);
                if (reply && (*reply)["id"] == id) {
                    // The threads only count, and the result is asserted once on the main thread.
                    // The counter is atomic because six threads raise it.
                    ++right;
                }
            }
        });
    }
    // Destroying a jthread joins it, so after this line all calls have ended and the total is
    // final. It also matters for lifetime: the vector is declared before the counter and would
    // otherwise be destroyed, and joined, after it.
    threads.clear();
    // 6 threads × 5 calls. A failed call or a swapped answer lowers the number.
    EXPECT_EQ(right.load(), 30);
}

// Each row spoils a single field of settings that would otherwise work, so the refusal can be put
// down to that field. The reason is not passed on: all rows give the same NotConfigured error and
// text.
TEST(ApiClientConfig, SignedOutSettingsMakeNoRequest) {
    FakeService service;
    service.script("getReport", FakeReply::json({{"report", nullptr}}));
    struct Case {
        std::string_view name;
        std::function<void(config::AgentConfig&)> change;
    };
    const std::vector<Case> cases = {
        {"default transcriber", [](auto& c) { c.transcriber = "mock"; }},
        {"capital letter", [](auto& c) { c.transcriber = "Tavorin"; }},
        {"no token", [](auto& c) { c.api_token.reset(); }},
        {"empty token", [](auto& c) { c.api_token = ""; }},
        {"no apiUrl", [](auto& c) { c.api_url.reset(); }},
        {"base of only a scheme", [](auto& c) { c.api_url = "https://getReport"; }},
        {"base not absolute", [](auto& c) { c.api_base_url = "api.tavorin.test"; }},
        {"empty base", [](auto& c) { c.api_base_url = ""; }},
        {"plain http to a remote host", [](auto& c) { c.api_base_url = "http://api.tavorin.test"; }},
        {"other scheme", [](auto& c) { c.api_base_url = "ftp://127.0.0.1/api"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::AgentConfig settings = signed_in(service);
        c.change(settings);
        auto client = ApiClient::from_config(settings);
        ASSERT_FALSE(client);
        EXPECT_TRUE(client.error().is<ApiError::NotConfigured>());
        EXPECT_EQ(client.error().text(), "API Tavorin non configurée");
        // if_configured applies the same test but reports only presence, for callers that have no
        // use for the reason.
        EXPECT_FALSE(ApiClient::if_configured(settings));
    }
    EXPECT_TRUE(service.requests().empty());
}

// create does not validate, so a client built by hand can hold an address that from_config would
// refuse. The check therefore has to be made again on each send, before the token leaves.
TEST(ApiClientConfig, BrokenBaseInAHandMadeClientSendsNothing) {
    FakeService service;
    for (std::string base : {"https:/", "", "getReport", "http://example.test/api"}) {
        SCOPED_TRACE(base);
        // The transcription address is broken in each round, so post_json is tested for the same
        // refusal as call.
        ApiClient client = ApiClient::create(base, "https:/", "tok");
        auto reply = api::call(client, "getReport", json::Json::object(), 30);
        ASSERT_FALSE(reply);
        EXPECT_TRUE(reply.error().is<ApiError::NotConfigured>());
        auto transcription = api::post_json(client, client.transcription_url, "transcription",
                                            json::Json::object(), std::chrono::milliseconds(100));
        ASSERT_FALSE(transcription);
        EXPECT_TRUE(transcription.error().is<ApiError::NotConfigured>());
    }
    EXPECT_TRUE(service.requests().empty());
}

TEST(ApiClientConfig, SettingsGiveTheClientFields) {
    FakeService service;
    config::AgentConfig settings = signed_in(service);
    // Both values differ from the defaults checked below on the fresh client, so a field that was
    // not copied would show.
    settings.text_field = "transcript2";
    settings.spoken_punctuation = false;
    auto client = ApiClient::from_config(settings);
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_EQ(client->base_url, service.base_url());  // the transcription address minus its last segment
    EXPECT_EQ(client->transcription_url, service.transcription_url());
    EXPECT_EQ(client->token, FakeService::token);
    EXPECT_EQ(client->text_field, "transcript2");
    EXPECT_FALSE(client->spoken_punctuation);
    ApiClient fresh = ApiClient::create("https://h.test", "https://h.test/t", "tok");
    EXPECT_EQ(fresh.text_field, "transcript");
    EXPECT_TRUE(fresh.spoken_punctuation);
    settings.api_url = "";  // an empty transcription address is accepted
    // With an empty transcription address there is nothing to derive the base from, so it has to
    // be given explicitly.
    settings.api_base_url = service.base_url();
    EXPECT_TRUE(ApiClient::from_config(settings));
}

// Plain http to loopback only in a build for the tests (the debug preset); a shipped build sends the
// token over https alone.
TEST(ApiAddress, TokenGoesOnlyToHttpsOrLoopbackInTestBuilds) {
    struct Case {
        std::string_view address;
        bool allowed;          // in a build for the tests
        bool allowed_shipped;  // in a release build
    };
    const std::vector<Case> cases = {
        {"https://api.tavorin.test/api/getReport", true, true},
        {"HTTPS://api.tavorin.test", true, true},
        {"https://127.0.0.1:8443/api", true, true},
        {"http://127.0.0.1:8080/api", true, false},
        {"http://127.1.2.3/api", true, false},
        {"http://localhost:1/api", true, false},
        {"http://[::1]:1/api", true, false},
        {"http://api.tavorin.test/api", false, false},
        {"http://127.0.0.1.evil.test/api", false, false},
        {"https:/getReport", false, false},
        {"https:/", false, false},
        {"https://", false, false},
        {"//api.tavorin.test", false, false},
        {"api.tavorin.test/getReport", false, false},
        {"file:///etc/passwd", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // The second argument stands for the kind of build, so one run can check both columns
        // whatever build it is itself.
        EXPECT_EQ(api::token_may_go_to(c.address, true), c.allowed);
        EXPECT_EQ(api::token_may_go_to(c.address, false), c.allowed_shipped);
    }
    // If this were false, the client would refuse the fake's plain http address and the tests that
    // call it would fail with NotConfigured. This line names the real cause.
    EXPECT_TRUE(build::loopback_http) << "the tests' fake service is plain http on loopback";
}

TEST(ApiError, DisplayTexts) {
    struct Case {
        ApiError error;
        std::string_view text;
    };
    // A missing message and an empty one differ: std::nullopt ends after the status, while ""
    // still adds the dash and its spaces. Other shows its text without a prefix, and Io shows the
    // standard error code's own message.
    const std::vector<Case> cases = {
        {{ApiError::NotConfigured{}}, "API Tavorin non configurée"},
        {{ApiError::Unauthorized{}}, "jeton refusé (HTTP 401)"},
        {{ApiError::Http{"getReports", 503, std::nullopt}}, "getReports : HTTP 503"},
        {{ApiError::Http{"getReports", 503, ""}}, "getReports : HTTP 503 \u2014 "},
        {{ApiError::Timeout{120}}, "pas de réponse après 120 s"},
        {{ApiError::Network{"Could not resolve host"}}, "réseau : Could not resolve host"},
        {{ApiError::Other{"réponse inutilisable"}}, "réponse inutilisable"},
        {{ApiError::Io{std::make_error_code(std::errc::no_such_file_or_directory)}},
         "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.text(), c.text);
    }
}

TEST(ApiCall, TokenNeverReachesTheLog) {
    FakeService service;
    // Started before the client is created, so that anything logged while building it is captured
    // as well.
    test::LogCapture log;
    ApiClient client = client_of(service);
    // Three different failures are provoked in turn: an unreadable success, an HTTP error with a
    // message, and settings whose base has no host. Their results are discarded because only the
    // log is of interest.
    service.script("getReport", FakeReply::malformed(200));
    (void)api::call(client, "getReport", json::Json::object(), 30);
    service.script("getReport", FakeReply::json({{"message", "x"}}, 500));
    (void)api::call(client, "getReport", json::Json::object(), 30);
    config::AgentConfig settings = signed_in(service);
    settings.api_base_url = "https:/";
    (void)ApiClient::from_config(settings);
    EXPECT_FALSE(log.contains(FakeService::token)) << log.all();
    // Guards the check above, which an empty log would satisfy without proving anything.
    EXPECT_FALSE(log.all().empty());
}
