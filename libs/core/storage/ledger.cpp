#include "core/storage/ledger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// The record of an item's first line, with the size of the audio it announces; none when it is no
// item's record.
std::optional<Listed> record_of(std::string id, std::string_view line) {
    auto head = json::parse_strict(line);
    if (!head || !head->is_object()) {
        return std::nullopt;
    }
    const json::Json* size = json::member(*head, "audioBytes");
    if (!size || !size->is_number_unsigned()) {
        return std::nullopt;
    }
    std::uint64_t audio_bytes = size->get<std::uint64_t>();
    head->erase("audioBytes");
    return Listed{std::move(id), std::move(*head), audio_bytes};
}

// An item's file open for reading: its record read at once, its audio only when asked for. Only a
// regular file is opened for its bytes (found first with O_PATH, then opened through /proc), so that a
// FIFO put in its place can never hold the read.
class ItemFile {
  public:
    ItemFile(const std::filesystem::path& path, std::string id) {
        int found = ::open(path.c_str(), O_PATH | O_CLOEXEC);
        if (found < 0) {
            gone_ = errno == ENOENT;
            return;
        }
        struct stat info {};
        if (::fstat(found, &info) == 0 && S_ISREG(info.st_mode)) {
            fd_ = ::open(fmt::format("/proc/self/fd/{}", found).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        }
        ::close(found);
        if (fd_ >= 0 && ::fstat(fd_, &info) == 0) {
            size_ = static_cast<std::uint64_t>(info.st_size);
            head_ = read_head(std::move(id));
        }
    }
    ~ItemFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    ItemFile(const ItemFile&) = delete;
    ItemFile& operator=(const ItemFile&) = delete;

    // It left the folder before it was opened (its last write confirmed meanwhile).
    bool gone() const { return gone_; }
    std::optional<Listed>& head() { return head_; }
    std::uint64_t size() const { return size_; }

    // Exactly the bytes its record announces, after the record's line.
    std::optional<std::string> audio() {
        if (!head_) {
            return std::nullopt;
        }
        std::string bytes(head_->audio_bytes, '\0');
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t got =
                ::pread(fd_, bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 1 << 30),
                        static_cast<off_t>(audio_at_ + done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return std::nullopt;
            }
            done += static_cast<std::size_t>(got);
        }
        return bytes;
    }

  private:
    // The first line, never more than kRecordLimit of it; the rest of the file is not read.
    std::optional<Listed> read_head(std::string id) {
        std::string line;
        char buffer[65536];
        std::uint64_t at = 0;
        while (true) {
            ssize_t got = ::pread(fd_, buffer, sizeof buffer, static_cast<off_t>(at));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return std::nullopt;  // no line: no record
            }
            std::string_view chunk(buffer, static_cast<std::size_t>(got));
            std::size_t end = chunk.find('\n');
            line.append(chunk.substr(0, end));
            if (line.size() > kRecordLimit) {
                return std::nullopt;
            }
            if (end != std::string_view::npos) {
                break;
            }
            at += static_cast<std::uint64_t>(got);
        }
        audio_at_ = line.size() + 1;
        std::optional<Listed> head = record_of(std::move(id), line);
        if (!head || size_ < audio_at_ || head->audio_bytes != size_ - audio_at_) {
            return std::nullopt;
        }
        return head;
    }

    int fd_ = -1;
    bool gone_ = false;
    std::uint64_t size_ = 0;
    std::uint64_t audio_at_ = 0;
    std::optional<Listed> head_;
};

// The folder's item files, oldest first.
std::vector<std::filesystem::path> item_files(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> paths;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        if (entry.path().filename().string().ends_with(kSuffix)) {
            paths.push_back(entry.path());
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string id_of(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    return name.substr(0, name.size() - kSuffix.size());
}

// What the journals of the folder hold now, but `except`'s. A journal grows between two puts: each put
// counts it as it stands.
std::uint64_t journal_bytes(const std::filesystem::path& dir, std::string_view except) {
    const std::string own = journal_path(dir, except).filename().string();
    std::uint64_t bytes = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        std::string name = entry.path().filename().string();
        std::error_code size_error;
        if (name.ends_with(kJournalSuffix) && name != own && entry.is_regular_file(size_error)) {
            std::uint64_t size = entry.file_size(size_error);
            bytes += size_error ? 0 : size;
        }
    }
    return bytes;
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
    std::optional<Listed> head = record_of(std::move(id), bytes.substr(0, line_end));
    std::string_view audio = bytes.substr(line_end + 1);
    if (!head || head->audio_bytes != audio.size()) {
        return std::nullopt;
    }
    return Item{std::move(head->id), std::move(head->record), std::string(audio)};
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
    // The audio of recordings under way counts as theirs already: it is in the folder, and their stop
    // writes it whole. The item's own journal is the audio it takes in, not more of it.
    std::uint64_t others = journal_bytes(dir_, item.id);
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

Store::Listing Store::list() {
    // Read without the folder's lock: a write meanwhile replaces a file whole, never under a reader.
    Listing listing;
    for (const auto& path : item_files(dir_)) {
        std::string id = id_of(path);
        ItemFile file(path, id);
        if (file.gone()) {
            continue;
        }
        if (!valid_id(id) || !file.head()) {
            listing.unreadable.push_back(path);
            continue;
        }
        listing.items.push_back(std::move(*file.head()));
    }
    // What the limits count is taken again from the folder as it is now.
    std::lock_guard lock(mutex_);
    scanned_ = false;
    sizes_.clear();
    scan_locked();
    return listing;
}

std::optional<Item> Store::read(const std::string& id) {
    if (!valid_id(id)) {
        return std::nullopt;
    }
    ItemFile file(file_of(dir_, id), id);
    std::optional<std::string> audio = file.audio();
    if (!audio) {
        return std::nullopt;
    }
    return Item{id, std::move(file.head()->record), std::move(*audio)};
}

Store::Loaded Store::load() {
    Listing listing = list();
    Loaded loaded{.items = {}, .unreadable = std::move(listing.unreadable)};
    for (const Listed& listed : listing.items) {
        if (std::optional<Item> item = read(listed.id)) {
            loaded.items.push_back(std::move(*item));
        }
    }
    return loaded;
}

void Store::remove_torn() {
    std::lock_guard lock(mutex_);
    std::error_code error;
    std::vector<std::filesystem::path> torn;
    for (const auto& entry : std::filesystem::directory_iterator(dir_, error)) {
        std::string name = entry.path().filename().string();
        if (name.find(".tmp-") != std::string::npos) {
            torn.push_back(entry.path());
        } else if (name.ends_with(kJournalSuffix) &&
                   !std::filesystem::exists(
                       file_of(dir_, name.substr(0, name.size() - kJournalSuffix.size())), error)) {
            torn.push_back(entry.path());  // the audio of an item that went: counted for nothing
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
    // Two items made within one millisecond would sort by their random part: each id takes a time past
    // the last one's, so that the folder always lists this process's items in the order they were made.
    static std::atomic<std::int64_t> last{0};
    std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    std::int64_t before = last.load();
    while (!last.compare_exchange_weak(before, std::max(ms, before + 1))) {
    }
    return fmt::format("{:015d}-{}", std::max(ms, before + 1), new_id().substr(0, 8));
}

}  // namespace tavorin::ledger
