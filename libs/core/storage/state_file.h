#pragma once
// state.json beside config.json: the remembered dictation mode and the widget's "welcome" and
// "autostart" flags. Reads never fail (null stands for anything missing, unreadable or writable by
// other users); writes never fail towards the caller, and say in agent.log what they did not store.
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/base/json.h"

namespace tavorin::state_file {

// None when there is no settings folder.
[[nodiscard]] std::optional<std::filesystem::path> path();

// The member's value, or null when the file, its object or the key is missing or unreadable.
json::Json get(std::string_view key);

// As get, telling a value never stored (null: no file, or no such key) from a file that exists but
// cannot be read as a JSON object (none: damaged, refused, not a file).
[[nodiscard]] std::optional<json::Json> lookup(std::string_view key);

// Read-modify-write of the whole file under one process-wide lock, replaced atomically so an
// interrupted write leaves the previous file whole. Unknown members are kept.
void set(std::string_view key, json::Json value);

}  // namespace tavorin::state_file
