#include "core/base/base64.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAVORIN_BASE64_SSSE3 1
#endif

namespace tavorin::base64 {
namespace {

std::string encode_with(std::string_view bytes, int variant) {
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), variant);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::optional<std::string> decode_with(std::string_view text, int variant) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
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

#if defined(TAVORIN_BASE64_SSSE3)
// Twelve bytes to sixteen characters per step with byte shuffles, from 16-byte loads: it stops while 16
// bytes are left, so no load passes the end. Returns the bytes encoded, a multiple of 3.
__attribute__((target("ssse3"))) std::size_t encode_ssse3(const unsigned char* in, std::size_t size,
                                                          char* text) {
    std::size_t done = 0;
    for (; size - done >= 16; done += 12, text += 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
        // Each 32-bit lane holds one group's three bytes as b1 b0 b2 b1.
        bytes = _mm_shuffle_epi8(bytes, _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
        // The four 6-bit values of each lane into its four bytes, first character first.
        __m128i high =
            _mm_mulhi_epu16(_mm_and_si128(bytes, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
        __m128i low =
            _mm_mullo_epi16(_mm_and_si128(bytes, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
        __m128i values = _mm_or_si128(high, low);
        // The alphabet as an offset per range: A-Z, a-z, 0-9, '+', '/'.
        __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
        __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), values);
        range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
        const __m128i offsets =
            _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                          '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
        __m128i chars = _mm_add_epi8(_mm_shuffle_epi8(offsets, range), values);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(text), chars);
    }
    return done;
}

bool has_ssse3() {
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return supported;
}
#endif

}  // namespace

std::size_t encoded_size(std::size_t byte_count) {
    return (byte_count / 3 + (byte_count % 3 ? 1 : 0)) * 4;
}

void append_public(std::string& out, std::string_view bytes) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t tail = bytes.size() % 3;
    const std::size_t start = out.size();
    const std::size_t length = start + encoded_size(bytes.size());
    // Written in place: zero-filling a buffer of a long recording first costs as much as the encoding.
    // The requested length is returned, not the lambda's argument: GCC 12 passes the grown capacity.
    out.resize_and_overwrite(length, [&](char* text, std::size_t) {
        text += start;
        std::size_t done = 0;
#if defined(TAVORIN_BASE64_SSSE3)
        if (has_ssse3()) {
            done = encode_ssse3(in, bytes.size(), text);
            in += done;
            text += done / 3 * 4;
        }
#endif
        const std::size_t whole = (bytes.size() - done) / 3;
        for (std::size_t i = 0; i < whole; ++i, in += 3, text += 4) {
            std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
            std::memcpy(text, &kPairs[2 * (v >> 12)], 2);
            std::memcpy(text + 2, &kPairs[2 * (v & 0xfff)], 2);
        }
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
