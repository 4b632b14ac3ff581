#include "core/base64.h"

#include <sodium.h>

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

}  // namespace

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
