#include "core/storage/state_file.h"

#include <mutex>

#include "core/base/log.h"
#include "core/storage/files.h"

namespace tavorin::state_file {
namespace {

constexpr std::string_view log_target = "tavorin_agent_core::state";

// The file's JSON, an empty object when it is missing; a file that cannot be read (or that another user
// could have written) is an error, and is never rewritten.
std::expected<json::Json, std::error_code> read_object(const std::filesystem::path& file) {
    auto bytes = files::read_private(file);
    if (!bytes) {
        if (files::is_missing(bytes.error())) {
            return json::Json::object();
        }
        return std::unexpected(bytes.error());
    }
    // Damaged content reads as null, which the readers tell from an object; a write replaces it.
    return json::parse_or_null(*bytes);
}

}  // namespace

std::optional<std::filesystem::path> path() {
    auto dir = files::config_dir();
    if (!dir) {
        return std::nullopt;
    }
    return *dir / "state.json";
}

json::Json get(std::string_view key) {
    return lookup(key).value_or(nullptr);
}

std::optional<json::Json> lookup(std::string_view key) {
    auto file = path();
    if (!file) {
        return json::Json(nullptr);
    }
    auto object = read_object(*file);
    if (!object) {
        log::warn(log_target, "state.json refused ({}), {} taken as unknown", object.error().message(), key);
        return std::nullopt;
    }
    if (!object->is_object()) {
        log::warn(log_target, "state.json is not a JSON object, {} taken as unknown", key);
        return std::nullopt;
    }
    auto it = object->find(key);
    return it == object->end() ? json::Json(nullptr) : *it;
}

void set(std::string_view key, json::Json value) {
    auto file = path();
    if (!file) {
        return;
    }
    // Two writers at once would each start from the same old file and one key would be lost.
    static std::mutex writers;
    std::lock_guard lock(writers);
    auto object = read_object(*file);
    if (!object) {
        log::warn(log_target, "state.json not rewritten: it cannot be read ({}), {} not stored",
                  object.error().message(), key);
        return;
    }
    if (!object->is_object()) {
        *object = json::Json::object();
    }
    (*object)[std::string(key)] = std::move(value);
    auto written = files::ensure_private_dir(file->parent_path());
    if (written) {
        written = files::write_atomic(*file, json::compact(*object));
    }
    if (!written) {
        log::warn(log_target, "state.json not written ({}), {} not stored", written.error().message(), key);
    }
}

}  // namespace tavorin::state_file
