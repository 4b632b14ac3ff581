#pragma once
// The desktop sign-in's protocol pieces: PKCE (S256), the sign-in page address, the reading of the
// callback with its state check, and the loopback request rewritten as the callback address.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavorin::auth {

inline constexpr std::string_view callback_prefix = "tavorin-agent://auth/callback?";

// A sign-in in progress. The verifier and the state are secrets held in memory only.
struct PendingSignIn {
    std::string verifier;  // 32 random bytes, base64url without padding
    std::string state;     // 32 further random bytes, same form
    std::optional<std::uint16_t> port;

    static PendingSignIn create();
};

struct SignIn {
    // base64url(SHA-256(verifier)) without padding.
    static std::string challenge(std::string_view verifier);
    // "{web app}/desktop-login?challenge=…&state=…[&port=…]".
    static std::string login_url(const PendingSignIn& pending, std::string_view web_app_url);
    // The code of a callback that carries this sign-in's state; none otherwise.
    [[nodiscard]] static std::optional<std::string> code_from_callback(const PendingSignIn& pending,
                                                                       std::string_view address);
};

// "GET /callback?query …" → the callback address with that query; none for any other request.
[[nodiscard]] std::optional<std::string> callback_url_from_request(std::string_view request);

}  // namespace tavorin::auth
