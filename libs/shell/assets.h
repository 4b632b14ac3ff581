#pragma once
// The embedded pages: each file of ui/ stored Brotli-compressed in the program, keyed "/<file name>".
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavorin::assets {

struct Asset {
    std::string_view key;  // "/setup.html"
    std::span<const unsigned char> compressed;
    std::size_t plain_size;
};

using Table = std::span<const Asset>;

// The table built from ui/ at build time.
Table embedded();

const Asset* find(Table table, std::string_view key);
// The plain bytes; none when the stored bytes are not a valid Brotli stream of the stated size.
[[nodiscard]] std::optional<std::string> decompress(const Asset& asset);
// "text/html; charset=utf-8", "image/png", ...; "application/octet-stream" for an unknown extension.
std::string_view mime_type(std::string_view key);

}  // namespace tavorin::assets
