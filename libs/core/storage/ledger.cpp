#include "core/storage/ledger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/base/best_effort.h"
#include "core/base/ids.h"
#include "core/storage/files.h"
#include "core/storage/journal.h"

namespace tavorin::ledger {
namespace {

constexpr std::string_view kSuffix = ".item";

std::filesystem::path file_of(const std::filesystem::path& dir, const std::string& id) {
    return dir / (id + std::string(kSuffix));
}

// The rename is durable only once the folder itself is on disk.
std::expected<void, std::error_code> sync_folder(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    int synced = ::fsync(fd);
    int error = errno;
    ::close(fd);
    if (synced != 0) {
        return std::unexpected(std::error_code(error, std::generic_category()));
    }
    return {};
}

bool valid_id(std::string_view id) {
    return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
               c == '_';
    });
}

}  // namespace

std::string encode(const Item& item) {
    json::Json head = item.record;
    head["audioBytes"] = item.audio.size();
    std::string bytes = json::compact(head);
    bytes += '\n';
    bytes += item.audio;
    return bytes;
}

std::optional<Item> decode(std::string id, std::string_view bytes) {
    std::size_t line_end = bytes.find('\n');
    if (line_end == std::string_view::npos) {
        return std::nullopt;
    }
    auto head = json::parse_strict(bytes.substr(0, line_end));
    if (!head || !head->is_object()) {
        return std::nullopt;
    }
    const json::Json* size = json::member(*head, "audioBytes");
    std::string_view audio = bytes.substr(line_end + 1);
    if (!size || !size->is_number_unsigned() || size->get<std::uint64_t>() != audio.size()) {
        return std::nullopt;
    }
    head->erase("audioBytes");
    return Item{std::move(id), std::move(*head), std::string(audio)};
}

Store::Store(std::filesystem::path dir, Limits limits) : dir_(std::move(dir)), limits_(limits) {}

void Store::scan_locked() {
    if (scanned_) {
        return;
    }
    scanned_ = true;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir_, error)) {
        std::string name = entry.path().filename().string();
        if (name.size() > kSuffix.size() && name.ends_with(kSuffix)) {
            std::error_code size_error;
            auto size = entry.file_size(size_error);
            sizes_[name.substr(0, name.size() - kSuffix.size())] = size_error ? 0 : size;
        }
    }
}

std::expected<void, Refused> Store::put(const Item& item) {
    if (!valid_id(item.id)) {
        return std::unexpected(Refused{Refused::Why::Failed, "invalid item id"});
    }
    std::string bytes = encode(item);
    std::lock_guard lock(mutex_);
    scan_locked();
    std::uint64_t others = 0;
    std::size_t count = 0;
    for (const auto& [id, size] : sizes_) {
        if (id != item.id) {
            others += size;
            ++count;
        }
    }
    if (count + 1 > limits_.items || others + bytes.size() > limits_.bytes) {
        refused_ = true;
        return std::unexpected(
            Refused{Refused::Why::Full, fmt::format("the folder holds {} item(s), {} bytes", count, others)});
    }
    if (auto made = files::ensure_private_dir(dir_); !made) {
        return std::unexpected(Refused{Refused::Why::Failed, made.error().message()});
    }
    if (auto written = files::write_atomic(file_of(dir_, item.id), bytes); !written) {
        return std::unexpected(Refused{Refused::Why::Failed, written.error().message()});
    }
    sizes_[item.id] = bytes.size();
    if (auto synced = sync_folder(dir_); !synced) {
        return std::unexpected(Refused{Refused::Why::Failed, synced.error().message()});
    }
    return {};
}

void Store::remove(const std::string& id) {
    if (!valid_id(id)) {
        return;
    }
    std::lock_guard lock(mutex_);
    scan_locked();
    std::error_code error;
    remove_journal(dir_, id);  // a recording's audio under way goes with its item
    if (std::filesystem::remove(file_of(dir_, id), error)) {
        best_effort(sync_folder(dir_));  // unsynced, the item may only come back once more
    }
    sizes_.erase(id);
    refused_ = false;
}

Store::Loaded Store::load() {
    std::lock_guard lock(mutex_);
    scanned_ = false;
    sizes_.clear();
    Loaded loaded;
    std::vector<std::filesystem::path> paths;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir_, error)) {
        std::string name = entry.path().filename().string();
        if (name.ends_with(kSuffix)) {
            paths.push_back(entry.path());
        }
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
        std::string name = path.filename().string();
        std::string id = name.substr(0, name.size() - kSuffix.size());
        std::optional<std::string> bytes = files::read(path);
        std::optional<Item> item = bytes ? decode(id, *bytes) : std::nullopt;
        if (!item || !valid_id(id)) {
            loaded.unreadable.push_back(path);
            continue;
        }
        sizes_[id] = bytes->size();
        loaded.items.push_back(std::move(*item));
    }
    scanned_ = true;
    return loaded;
}

void Store::remove_torn() {
    std::lock_guard lock(mutex_);
    std::error_code error;
    std::vector<std::filesystem::path> torn;
    for (const auto& entry : std::filesystem::directory_iterator(dir_, error)) {
        if (entry.path().filename().string().find(".tmp-") != std::string::npos) {
            torn.push_back(entry.path());
        }
    }
    // A write cut short: the item it was for is still whole under its own name, or never was.
    for (const auto& path : torn) {
        std::filesystem::remove(path, error);
    }
}

std::size_t Store::count() {
    std::lock_guard lock(mutex_);
    scan_locked();
    return sizes_.size();
}

bool Store::full() {
    std::lock_guard lock(mutex_);
    return refused_;
}

std::optional<std::filesystem::path> default_dir() {
    auto state = files::state_dir();
    if (!state) {
        return std::nullopt;
    }
    return *state / "Unfinished";
}

std::string new_item_id() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return fmt::format("{:015d}-{}", ms, new_id().substr(0, 8));
}

}  // namespace tavorin::ledger
