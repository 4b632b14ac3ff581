/*
 * Checks a browser sign-in that follows the PKCE scheme. A pending sign-in holds a secret verifier
 * and a state; the login address carries the state and only a hash of the verifier, and the
 * callback must bring the same state back before its code is accepted. The callback can also
 * arrive as an HTTP request on a loopback port, in which case it is first rewritten to the
 * application's own address form and then goes through the same check. The helpers give fixed
 * values where a test needs a predictable address.
 */
#include "core/service/auth.h"

#include <gtest/gtest.h>

using namespace tavorin;
using auth::PendingSignIn;
using auth::SignIn;

namespace {

// create draws new values each time, so tests that compare whole addresses or craft a callback set
// the state themselves. The verifier is a placeholder; LoginUrl replaces it before asking for a
// challenge.
PendingSignIn pending_with_state(std::string state) {
    PendingSignIn pending;
    pending.verifier = "v";
    pending.state = std::move(state);
    return pending;
}

// Accepts the URL-safe base64 alphabet only. The padding sign = is left out on purpose: verifier
// and state are used in addresses, and these characters need no escaping there.
bool base64url_only(std::string_view text) {
    return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
           std::string_view::npos;
}

}  // namespace

TEST(SignIn, PendingSignInIsFreshAndWellFormed) {
    PendingSignIn a = PendingSignIn::create();
    PendingSignIn b = PendingSignIn::create();
    for (const auto& text : {a.verifier, a.state, b.verifier, b.state}) {
        // 43 characters are what 32 bytes take in unpadded base64url (256 bits at 6 a character,
        // rounded up), and also the shortest verifier PKCE allows.
        EXPECT_EQ(text.size(), 43u);
        EXPECT_TRUE(base64url_only(text)) << text;
    }
    // Verifier and state must be drawn separately. The state travels openly in the login address,
    // so an equal verifier would be given away with it.
    EXPECT_NE(a.verifier, a.state);
    EXPECT_NE(a.verifier, b.verifier);
    EXPECT_NE(a.state, b.state);
    // The port is optional and starts out absent; the login address mentions it only once it is
    // set.
    EXPECT_FALSE(a.port);
}

TEST(SignIn, ChallengeIsS256) {
    // RFC 7636, appendix B.
    EXPECT_EQ(SignIn::challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(SignIn, LoginUrl) {
    PendingSignIn pending = pending_with_state("st");
    // The same verifier as in the challenge test above, so the expected challenge is already known
    // to be right and this test is left with the address alone.
    pending.verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    EXPECT_EQ(
        SignIn::login_url(pending, "https://w.test/app//"),
        "https://w.test/app/desktop-login?challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&state=st");
    // Setting the port appends one more parameter at the end and leaves the rest of the address
    // unchanged.
    pending.port = 51234;
    EXPECT_EQ(
        SignIn::login_url(pending, "https://w.test/app"),
        "https://w.test/app/desktop-login?challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&state=st"
        "&port=51234");
}

// An empty optional means the callback is refused, while an optional holding "" means it matched
// and carried an empty code. The two must stay distinct.
TEST(SignIn, CodeFromCallback) {
    const std::string state = "S7aTe";
    PendingSignIn pending = pending_with_state(state);
    struct Case {
        std::string_view name;
        std::string address;
        std::optional<std::string> code;
    };
    const std::string prefix = "tavorin-agent://auth/callback?";
    // The query is split at &, and one piece without = refuses the whole address, which is why a
    // trailing or doubled & fails. Repeated keys take the last value, so state=x followed by
    // state=S7aTe passes. Only values are percent-decoded: S7%61Te equals S7aTe because %61 is a,
    // but c%6Fde is not read as code. Broken escapes stay as written, and a plus is not turned
    // into a space.
    const std::vector<Case> cases = {
        {"state then code", prefix + "state=S7aTe&code=abc", "abc"},
        {"code then state", prefix + "code=abc&state=S7aTe", "abc"},
        {"changed state", prefix + "code=abc&state=S7aTf", std::nullopt},
        {"longer state", prefix + "code=abc&state=S7aTe1", std::nullopt},
        {"no state", prefix + "code=abc", std::nullopt},
        {"no code", prefix + "state=S7aTe", std::nullopt},
        {"trailing &", prefix + "code=abc&state=S7aTe&", std::nullopt},
        {"double &", prefix + "code=abc&&state=S7aTe", std::nullopt},
        {"piece without =", prefix + "code=abc&flag&state=S7aTe", std::nullopt},
        {"empty query", prefix, std::nullopt},
        {"empty value", prefix + "code=&state=S7aTe", ""},
        {"later piece wins", prefix + "code=a&code=b&state=x&state=S7aTe", "b"},
        {"other keys ignored", prefix + "lang=fr&code=abc&state=S7aTe", "abc"},
        {"%2F decodes", prefix + "code=a%2Fb%2fc&state=S7aTe", "a/b/c"},
        {"%G1 kept", prefix + "code=a%G1&state=S7aTe", "a%G1"},
        {"% at the end kept", prefix + "code=a%2&state=S7aTe", "a%2"},
        {"+ stays", prefix + "code=a+b&state=S7aTe", "a+b"},
        {"invalid UTF-8 replaced", prefix + "code=%FF&state=S7aTe", "\xEF\xBF\xBD"},
        {"encoded state", prefix + "code=c&state=S7%61Te", "c"},
        {"key not decoded", prefix + "c%6Fde=c&state=S7aTe", std::nullopt},
        {"value keeps later =", prefix + "code=a=b&state=S7aTe", "a=b"},
        {"scheme in capitals", "TAVORIN-AGENT://auth/callback?code=abc&state=S7aTe", std::nullopt},
        {"no question mark", "tavorin-agent://auth/callback&code=abc&state=S7aTe", std::nullopt},
        {"other path", "tavorin-agent://auth/callbacks?code=abc&state=S7aTe", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SignIn::code_from_callback(pending, c.address), c.code);
    }
    EXPECT_EQ(SignIn::code_from_callback(pending_with_state(""), prefix + "state=&code=x"), "x");
}

TEST(SignIn, CallbackUrlFromRequest) {
    struct Case {
        std::string_view name;
        std::string request;
        std::optional<std::string> expected;
    };
    // Only the first line counts, split at runs of white space. The method must be exactly GET and
    // the target must begin with /callback?, so the question mark is required even when nothing
    // follows it. The query is copied as it stands; decoding is left to code_from_callback.
    const std::vector<Case> cases = {
        {"get with version and crlf", "GET /callback?code=a&state=b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         "tavorin-agent://auth/callback?code=a&state=b"},
        {"first line only", "GET /callback?x=1", "tavorin-agent://auth/callback?x=1"},
        {"empty query", "GET /callback? HTTP/1.1\r\n", "tavorin-agent://auth/callback?"},
        {"runs of white space", "GET \t /callback?q=1  HTTP/1.1", "tavorin-agent://auth/callback?q=1"},
        {"post", "POST /callback?code=a HTTP/1.1\r\n", std::nullopt},
        {"lower-case method", "get /callback?code=a HTTP/1.1\r\n", std::nullopt},
        {"other path", "GET /favicon.ico HTTP/1.1\r\n", std::nullopt},
        {"callback without query", "GET /callback HTTP/1.1\r\n", std::nullopt},
        {"callback in a later line", "GET / HTTP/1.1\r\nX: GET /callback?code=a\r\n", std::nullopt},
        {"method alone", "GET", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(auth::callback_url_from_request(c.request), c.expected);
    }
}

// Runs both steps in sequence, as a loopback callback would. The generated state is base64url and
// can be put into the request line without escaping, and %2B comes out as + after the second step.
TEST(SignIn, LoopbackRequestFeedsTheCallbackCheck) {
    PendingSignIn pending = PendingSignIn::create();
    auto address =
        auth::callback_url_from_request("GET /callback?state=" + pending.state + "&code=k%2B1 HTTP/1.1\r\n");
    ASSERT_TRUE(address);
    EXPECT_EQ(SignIn::code_from_callback(pending, *address), "k+1");
    // A newer attempt has a different state, so an answer that belongs to the earlier one is
    // refused.
    PendingSignIn newer = PendingSignIn::create();
    EXPECT_EQ(SignIn::code_from_callback(newer, *address), std::nullopt);
}
