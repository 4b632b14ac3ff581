/*
 * Carries a desktop sign-in from its two random secrets to the code that comes back.
 * PendingSignIn::create makes the verifier and the state; login_url puts the state and a hash of
 * the verifier, not the verifier itself, into the page address. The answer is a callback address,
 * or a loopback HTTP request that callback_url_from_request rewrites into one. code_from_callback
 * needs the same PendingSignIn again, because it compares the returned state with the one kept
 * there.
 */
#include "core/service/auth.h"

#include <fmt/format.h>
#include <sodium.h>

#include "core/base/base64.h"
#include "core/base/ids.h"
#include "core/base/text.h"

namespace tavorin::auth {
namespace {

// The base64url alphabet needs no escaping in a query, so login_url can insert the result as it
// is.
std::string random_token() {
    std::string bytes(32, '\0');
    random_bytes(bytes.data(), bytes.size());
    return base64::encode_url(bytes);
}

// Gives 0 to 15, or -1 for any other character, which percent_decoded tests before it combines two
// digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// "%XX" becomes the byte, any other '%' and '+' stay; the bytes are then read as UTF-8.
std::string percent_decoded(std::string_view value) {
    std::string bytes;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Both digits must lie inside the value: "%2F" becomes "/", while a final "%2" is kept as
        // it stands.
        if (value[i] == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 &&
            hex_value(value[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2])));
            i += 2;
        } else {
            bytes.push_back(value[i]);
        }
    }
    std::string text;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        text::append_utf8(text, text::next_code_point(bytes, pos));
    }
    return text;
}

// The sizes are compared first because sodium_memcmp reads a.size() bytes from both sides; its
// time does not depend on where the bytes differ.
bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

PendingSignIn PendingSignIn::create() {
    PendingSignIn pending;
    pending.verifier = random_token();
    pending.state = random_token();
    return pending;
}

// The hash covers the verifier's text, not the 32 bytes that text encodes.
std::string SignIn::challenge(std::string_view verifier) {
    std::string digest(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()),
                       reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
    return base64::encode_url(digest);
}

std::string SignIn::login_url(const PendingSignIn& pending, std::string_view web_app_url) {
    while (!web_app_url.empty() && web_app_url.back() == '/') {
        web_app_url.remove_suffix(1);
    }
    std::string port = pending.port ? fmt::format("&port={}", *pending.port) : std::string();
    return fmt::format("{}/desktop-login?challenge={}&state={}{}", web_app_url, challenge(pending.verifier),
                       pending.state, port);
}

std::optional<std::string> SignIn::code_from_callback(const PendingSignIn& pending,
                                                      std::string_view address) {
    if (!address.starts_with(callback_prefix)) {
        return std::nullopt;
    }
    std::string_view query = address.substr(callback_prefix.size());
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::size_t start = 0;
    while (true) {
        std::size_t end = query.find('&', start);
        std::string_view piece =
            query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::size_t equals = piece.find('=');
        // A piece without '=' rejects the whole callback, and so do an empty query and a trailing
        // '&', which leave an empty piece. Unknown keys are skipped, and a repeated key keeps its
        // last value.
        if (equals == std::string_view::npos) {
            return std::nullopt;
        }
        std::string_view key = piece.substr(0, equals);
        if (key == "code") {
            code = percent_decoded(piece.substr(equals + 1));
        } else if (key == "state") {
            state = percent_decoded(piece.substr(equals + 1));
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    if (!state || !same_secret(*state, pending.state)) {
        return std::nullopt;
    }
    // Still none when the state matched but no code was given.
    return code;
}

// Only the first line is read: "GET /callback?code=a&state=b HTTP/1.1" gives the prefix followed
// by "code=a&state=b". The state is not checked here; that is left to code_from_callback.
std::optional<std::string> callback_url_from_request(std::string_view request) {
    if (request.empty()) {
        return std::nullopt;
    }
    std::string_view line = request.substr(0, request.find('\n'));
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    auto words = text::split_words(line);
    constexpr std::string_view path = "/callback?";
    if (words.size() < 2 || words[0] != "GET" || !words[1].starts_with(path)) {
        return std::nullopt;
    }
    return fmt::format("{}{}", callback_prefix, words[1].substr(path.size()));
}

}  // namespace tavorin::auth
