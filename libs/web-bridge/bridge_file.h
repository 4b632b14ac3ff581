#pragma once
// web-bridge.json: where the host finds the agent's loopback port and the token of the hello.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/service/bridge_results.h"

namespace tavorin::bridge {

struct BridgeFile {
    std::uint16_t port = 0;
    std::string token;
    bool operator==(const BridgeFile&) const = default;
};

// The four lines the agent writes, two-space indent, no line feed after the closing brace.
std::string format_bridge_file(const BridgeFile& file);

// Strict reading: one object with both keys (each once; others ignored) or the array [port, token],
// nothing but white space after it. A malformed text is Protocol with the reader's message.
[[nodiscard]] std::expected<BridgeFile, BridgeError> parse_bridge_file(std::string_view text);

namespace server {

// {config folder}/web-bridge.json; none without a config folder.
[[nodiscard]] std::optional<std::filesystem::path> bridge_file_path();

// Creates the folder (0700) and writes the file (0600) without following a link planted at its name:
// the token lets whoever reads it drive the extension, which reads and writes patient records.
[[nodiscard]] std::expected<void, std::error_code> write_bridge_file(const std::filesystem::path& path,
                                                                     const BridgeFile& file);

}  // namespace server

// Reads the file anew: unreadable is NotConnected, malformed is Protocol.
[[nodiscard]] std::expected<BridgeFile, BridgeError> read_bridge_file(const std::filesystem::path& path);

}  // namespace tavorin::bridge
