/*
 * Looks up a compressed asset by its key, unpacks it with Brotli and derives a MIME type from the
 * key's ending.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace tavorin::assets {

// Scans linearly for an exact, case-sensitive match; with duplicate keys the first wins, and null
// means no match.
const Asset* find(Table table, std::string_view key) {
    for (const Asset& asset : table) {
        if (asset.key == key) {
            return &asset;
        }
    }
    return nullptr;
}

std::optional<std::string> decompress(const Asset& asset) {
    std::string plain(asset.plain_size, '\0');
    std::size_t size = plain.size();
    // One byte more than announced lets a longer stream show up as an error instead of a silent cut.
    plain.push_back('\0');
    // In: the buffer's capacity; out: the bytes written. With plain_size 10 the capacity is 11, so
    // an 11-byte stream decodes but fails the size comparison, and a 12-byte one fails in the
    // decoder.
    size = plain.size();
    BrotliDecoderResult result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(),
                                                         &size, reinterpret_cast<uint8_t*>(plain.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.plain_size) {
        return std::nullopt;
    }
    // Drops the spare byte.
    plain.resize(size);
    return plain;
}

std::string_view mime_type(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> types{{
        {".html", "text/html"},
        {".png", "image/png"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".svg", "image/svg+xml"},
        {".json", "application/json"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
    }};
    // No listed extension is a suffix of another, so order does not affect the result.
    for (const auto& [extension, type] : types) {
        if (key.ends_with(extension)) {
            return type;
        }
    }
    return "application/octet-stream";
}

}  // namespace tavorin::assets
