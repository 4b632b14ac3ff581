#pragma once
// Base64 (RFC 4648 §4, padded) and base64url (§5, no padding) on libsodium; decoding is strict.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavorin::base64 {

std::string encode(std::string_view bytes);
std::string encode_url(std::string_view bytes);  // no padding

// The same text as encode, by table look-ups whose timing follows the bytes: for large bodies that
// are no secret (recorded audio), never for keys or tokens.
std::string encode_public(std::string_view bytes);
// encode_public's text appended to out, so a body can hold the audio without a second copy of it.
void append_public(std::string& out, std::string_view bytes);
// Length of the padded Base64 text of that many bytes.
std::size_t encoded_size(std::size_t byte_count);

// None on any character outside the alphabet, wrong padding or white space.
[[nodiscard]] std::optional<std::string> decode(std::string_view text);
[[nodiscard]] std::optional<std::string> decode_url(std::string_view text);

}  // namespace tavorin::base64
