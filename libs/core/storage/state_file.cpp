#include "core/storage/state_file.h"

#include <mutex>

#include "core/storage/files.h"

namespace tavorin::state_file {
namespace {

// Anything that is not a JSON object counts as empty.
json::Json read_object(const std::filesystem::path& file) {
    auto bytes = files::read(file);
    if (!bytes) {
        return json::Json::object();
    }
    json::Json value = json::parse_or_null(*bytes);
    return value.is_object() ? value : json::Json::object();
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
    auto file = path();
    if (!file) {
        return nullptr;
    }
    json::Json object = read_object(*file);
    auto it = object.find(key);
    return it == object.end() ? json::Json(nullptr) : *it;
}

void set(std::string_view key, json::Json value) {
    auto file = path();
    if (!file) {
        return;
    }
    // Two writers at once would each start from the same old file and one key would be lost.
    static std::mutex writers;
    std::lock_guard lock(writers);
    json::Json object = read_object(*file);
    object[std::string(key)] = std::move(value);
    (void)files::ensure_private_dir(file->parent_path());
    (void)files::write_atomic(*file, json::compact(object));
}

}  // namespace tavorin::state_file
