/*
 * Turns bytes into base64 text and back, in the padded standard alphabet or the unpadded URL-safe
 * one. encode, decode and their URL forms go through libsodium. append_public and encode_public
 * use a look-up table instead, whose memory accesses depend on the bytes; both routes give the
 * same standard text.
 */
#include "core/base64.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace tavorin::base64 {
namespace {

std::string encode_with(std::string_view bytes, int variant) {
    // The length libsodium gives counts a terminating NUL, so even empty input has one byte to
    // drop below.
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), variant);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::optional<std::string> decode_with(std::string_view text, int variant) {
    // Three bytes per four characters, plus three for an unpadded rest: 6 characters hold 4 bytes
    // and get room for 6.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at a foreign character without failing, so the
    // comparison with the text's end is what rejects it.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &length, &end, variant) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Both characters of every 12-bit group, so three bytes cost two look-ups.
constexpr auto kPairs = [] {
    std::array<char, 2 * 4096> pairs{};
    for (std::size_t v = 0; v < 4096; ++v) {
        pairs[2 * v] = kAlphabet[v >> 6];
        pairs[2 * v + 1] = kAlphabet[v & 63];
    }
    return pairs;
}();

}  // namespace

std::size_t encoded_size(std::size_t byte_count) {
    return (byte_count / 3 + (byte_count % 3 ? 1 : 0)) * 4;
}

// bytes must not view into out: growing out can move its storage while the input pointer still
// refers to the old one.
void append_public(std::string& out, std::string_view bytes) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t whole = bytes.size() / 3;
    const std::size_t tail = bytes.size() % 3;
    const std::size_t start = out.size();
    const std::size_t length = start + encoded_size(bytes.size());
    // Written in place: zero-filling a buffer of a long recording first costs as much as the encoding.
    // The requested length is returned, not the lambda's argument: GCC 12 passes the grown capacity.
    out.resize_and_overwrite(length, [&](char* text, std::size_t) {
        text += start;
        for (std::size_t i = 0; i < whole; ++i, in += 3, text += 4) {
            // For "Man", v is 0x4D616E; its halves 0x4D6 and 0x16E pick the pairs "TW" and "Fu".
            std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
            std::memcpy(text, &kPairs[2 * (v >> 12)], 2);
            std::memcpy(text + 2, &kPairs[2 * (v & 0xfff)], 2);
        }
        // Missing bytes count as zero bits: a lone "M" gives "TQ==", while two left-over bytes end
        // in a single "=".
        if (tail) {
            std::uint32_t v = (std::uint32_t{in[0]} << 16) | (tail == 2 ? std::uint32_t{in[1]} << 8 : 0);
            text[0] = kAlphabet[v >> 18];
            text[1] = kAlphabet[(v >> 12) & 63];
            text[2] = tail == 2 ? kAlphabet[(v >> 6) & 63] : '=';
            text[3] = '=';
        }
        return length;
    });
}

std::string encode_public(std::string_view bytes) {
    std::string out;
    append_public(out, bytes);
    return out;
}

std::string encode(std::string_view bytes) {
    return encode_with(bytes, sodium_base64_VARIANT_ORIGINAL);
}
std::string encode_url(std::string_view bytes) {
    return encode_with(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}
std::optional<std::string> decode(std::string_view text) {
    return decode_with(text, sodium_base64_VARIANT_ORIGINAL);
}
std::optional<std::string> decode_url(std::string_view text) {
    return decode_with(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

}  // namespace tavorin::base64
