/*
 * Runs the token request through a real client against a fake service, from the HTTP call to the
 * token or the error text shown for it. The service must be given its reply before the call is
 * made. The second test separates replies that arrive but fail the token checks from calls that
 * fail by status or by lack of an answer.
 */
#include <gtest/gtest.h>

#include "core/live/live.h"
#include "peers/fake_realtime_token.h"
#include "support/log_capture.h"

using namespace tavorin;
using test::FakeReply;
using test::FakeService;

namespace {

// Points the client at the fake service and shortens its `timing.second`. Thirty units of 50 ms
// come to 1.5 s, while the stalled row still expects the text to say 30 s.
api::ApiClient client_of(const FakeService& service) {
    auto client = api::ApiClient::create(service.base_url(), service.transcription_url(),
                                         std::string(FakeService::token));
    client.timing.second = std::chrono::milliseconds(50);
    return client;
}

}  // namespace

TEST(LiveToken, GrantedTokenCarriesAddressAndSession) {
    FakeService service;
    json::Json session = {{"setup", {{"model", "m"}}}};
    test::serve_realtime_token(service, {.ws_url = "wss://rt.test/s?key=secret-key", .session = session});
    // Has to exist before the call, or the lines logged during it would be missed.
    test::LogCapture log;

    auto token = live::get_realtime_token(client_of(service));

    ASSERT_TRUE(token.has_value()) << token.error().text();
    EXPECT_EQ(token->ws_url, "wss://rt.test/s?key=secret-key");
    EXPECT_EQ(token->session, session);
    auto request = service.last("getRealtimeToken");
    // Checked before the body so that a request that never arrived is reported as such and not as
    // a wrong body.
    ASSERT_EQ(request.operation, "getRealtimeToken") << "no such call";
    EXPECT_EQ(request.body, R"({"mode":"radiology"})");
    // The address carries a key in its query, so it must not be written to the log.
    EXPECT_FALSE(log.contains("secret-key"));
}

TEST(LiveToken, RefusalsAndFailedCalls) {
    struct Case {
        std::string_view name;
        FakeReply reply;
        std::string text;
        // True where the service answered but the content was refused. A body that is not JSON
        // belongs here too and ends in the same text as a missing provider. The HTTP 401, HTTP 500
        // and stalled rows expect a different kind of error.
        bool other;
    } cases[] = {
        {"provider in capitals", FakeReply::json({{"provider", "Gemini"}, {"wsUrl", "wss://x"}}),
         "dictée en direct indisponible sur ce compte", true},
        {"no provider", FakeReply::json({{"wsUrl", "wss://x"}}),
         "dictée en direct indisponible sur ce compte", true},
        {"address not a string", FakeReply::json({{"provider", "gemini"}, {"wsUrl", 3}}),
         "jeton de dictée en direct sans adresse", true},
        {"reply not JSON", FakeReply::malformed(), "dictée en direct indisponible sur ce compte", true},
        {"token refused", FakeReply::json({{"message", "x"}}, 401), "jeton refusé (HTTP 401)", false},
        {"server error", FakeReply::empty(500), "getRealtimeToken : HTTP 500", false},
        {"stalled", FakeReply::stalled(), "pas de réponse après 30 s", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new service for each row keeps scripted replies and recorded calls from reaching the
        // next one.
        FakeService service;
        service.script("getRealtimeToken", c.reply);
        auto token = live::get_realtime_token(client_of(service));
        ASSERT_FALSE(token.has_value());
        EXPECT_EQ(token.error().text(), c.text);
        EXPECT_EQ(token.error().is<api::ApiError::Other>(), c.other);
    }
}
