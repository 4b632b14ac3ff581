/*
 * Writes and reads the small JSON file that carries the bridge's port and token. Reading accepts
 * an object with named members or an array of two elements, and both forms pass through the same
 * checks of presence, type and range. A file that cannot be read counts as not connected, while
 * one with unusable content is a protocol error.
 */
#include "web-bridge/bridge_file.h"

#include <fmt/format.h>

#include "core/base/json.h"
#include "core/storage/files.h"

namespace tavorin::bridge {
namespace {

using json::Json;

std::expected<BridgeFile, BridgeError> from_members(const Json* port, const Json* token) {
    if (!port) {
        return std::unexpected(BridgeError::protocol("missing field `port`"));
    }
    if (!token) {
        return std::unexpected(BridgeError::protocol("missing field `token`"));
    }
    if (!port->is_number_integer()) {
        return std::unexpected(BridgeError::protocol("invalid type for `port`, expected u16"));
    }
    // Checked before the cast to 16 bits, which would turn 65536 into 0. 65535 still passes; a
    // negative number such as -1 is not unsigned and is refused whatever its size.
    if (port->is_number_unsigned() ? port->get<std::uint64_t>() > 65535 : true) {
        return std::unexpected(
            BridgeError::protocol(fmt::format("invalid value: integer `{}`, expected u16", port->dump())));
    }
    if (!token->is_string()) {
        return std::unexpected(BridgeError::protocol("invalid type for `token`, expected a string"));
    }
    return BridgeFile{static_cast<std::uint16_t>(port->get<std::uint64_t>()), token->get<std::string>()};
}

}  // namespace

std::string format_bridge_file(const BridgeFile& file) {
    // Doubled braces print as single ones. The token goes through the JSON writer, which adds the
    // quotes and escapes characters that would break the string.
    return fmt::format("{{\n  \"port\": {},\n  \"token\": {}\n}}", file.port,
                       json::compact(Json(file.token)));
}

std::expected<BridgeFile, BridgeError> parse_bridge_file(std::string_view text) {
    auto value = json::parse_strict(text, {.bom = json::Bom::Refuse});
    if (!value) {
        return std::unexpected(BridgeError::protocol(value.error().description()));
    }
    if (value->is_array()) {
        if (value->size() != 2) {
            return std::unexpected(BridgeError::protocol(
                fmt::format("invalid length {}, expected struct BridgeFile with 2 elements", value->size())));
        }
        // The order is fixed, port before token, as in [8080, "abc"]. The pointers lead into the
        // parsed value, which outlives the call, and the result holds its own copy of the token.
        return from_members(&(*value)[0], &(*value)[1]);
    }
    if (!value->is_object()) {
        return std::unexpected(BridgeError::protocol("invalid type, expected struct BridgeFile"));
    }
    return from_members(json::member(*value, "port"), json::member(*value, "token"));
}

std::expected<BridgeFile, BridgeError> read_bridge_file(const std::filesystem::path& path) {
    auto bytes = files::read(path);
    if (!bytes) {
        // The cause is dropped here: a missing file and an unreadable one look the same to the
        // caller.
        return std::unexpected(BridgeError::not_connected());
    }
    return parse_bridge_file(*bytes);
}

namespace server {

std::optional<std::filesystem::path> bridge_file_path() {
    auto dir = files::config_dir();
    if (!dir) {
        return std::nullopt;
    }
    return *dir / "web-bridge.json";
}

std::expected<void, std::error_code> write_bridge_file(const std::filesystem::path& path,
                                                       const BridgeFile& file) {
    // The directory must exist before the write; if it cannot be made, its error is returned and
    // no file is written.
    if (auto made = files::ensure_private_dir(path.parent_path()); !made) {
        return made;
    }
    // The temporary file is 0600 and the rename replaces a planted link instead of writing through it.
    return files::write_atomic(path, format_bridge_file(file));
}

}  // namespace server
}  // namespace tavorin::bridge
