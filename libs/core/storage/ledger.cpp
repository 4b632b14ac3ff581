#include "core/storage/ledger.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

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

class DamageCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "tavorin.ledger"; }
    std::string message(int value) const override {
        switch (static_cast<Damage>(value)) {
            case Damage::no_record:
                return "no item's record on its first line";
            case Damage::cut:
                return "shorter than its record says";
            case Damage::longer_than_record:
                return "longer than its record says";
            case Damage::past_limits:
                return "past the folder's limits";
            case Damage::not_a_name:
                return "its name is no item's";
        }
        return "no item";
    }
};

// The first read of a record: most are short, and no byte of the audio after it is read for nothing.
constexpr std::size_t kFirstRead = 4096;

// An item's file open for reading: its record read at once, its audio only when asked for. Opened as
// the agent opens every file of its own folders (files::open_private): never through a link, never a
// FIFO, only the user's own; one larger than `max_size` is refused from its size, nothing of it read.
class ItemFile {
  public:
    ItemFile(const std::filesystem::path& path, std::string id, std::uint64_t max_size) {
        auto opened = files::open_private(path, files::Lease::wait);
        if (!opened) {
            gone_ = files::is_missing(opened.error());
            why_ = opened.error();
            return;
        }
        file_ = std::move(*opened);
        if (file_->size() > max_size) {
            why_ = make_error_code(files::Refusal::too_large);
            return;
        }
        head_ = read_head(std::move(id));
    }

    // It left the folder before it was opened (its last write confirmed meanwhile).
    bool gone() const { return gone_; }
    std::optional<Listed>& head() { return head_; }
    // Why it is no item, when it is none.
    const std::error_code& why() const { return why_; }
    // The file as it was opened.
    std::optional<Store::Stamp> stamp() const;

    // Exactly the bytes its record announces, after the record's line.
    std::optional<std::string> audio() {
        if (!head_) {
            return std::nullopt;
        }
        auto bytes = file_->read_at(audio_at_, static_cast<std::size_t>(head_->audio_bytes));
        if (!bytes || bytes->size() != head_->audio_bytes) {
            return std::nullopt;  // cut since it was opened
        }
        return std::move(*bytes);
    }

  private:
    // The first line, never more than kRecordLimit of it; the rest of the file is not read.
    std::optional<Listed> read_head(std::string id) {
        std::string line;
        std::size_t next = kFirstRead;
        while (true) {
            auto chunk = file_->read_at(line.size(), next);
            if (!chunk) {
                why_ = chunk.error();
                return std::nullopt;
            }
            std::size_t end = chunk->find('\n');
            line.append(*chunk, 0, end);
            if (line.size() > kRecordLimit) {
                why_ = make_error_code(Damage::no_record);
                return std::nullopt;
            }
            if (end != std::string::npos) {
                break;
            }
            if (chunk->size() < next) {
                why_ = make_error_code(Damage::no_record);  // the end of the file, and no line
                return std::nullopt;
            }
            next = std::min(next * 4, kRecordLimit + 1 - line.size());
        }
        audio_at_ = line.size() + 1;
        std::optional<Listed> head = record_of(std::move(id), line);
        if (!head) {
            why_ = make_error_code(Damage::no_record);
            return std::nullopt;
        }
        const std::uint64_t after = file_->size() >= audio_at_ ? file_->size() - audio_at_ : 0;
        if (file_->size() < audio_at_ || head->audio_bytes != after) {
            why_ = make_error_code(head->audio_bytes > after ? Damage::cut : Damage::longer_than_record);
            return std::nullopt;
        }
        return head;
    }

    std::optional<files::PrivateFile> file_;
    bool gone_ = false;
    std::error_code why_;
    std::uint64_t audio_at_ = 0;
    std::optional<Listed> head_;
};

Store::Stamp stamp_of(const struct stat& info) {
    return Store::Stamp{
        .device = static_cast<std::uint64_t>(info.st_dev),
        .inode = static_cast<std::uint64_t>(info.st_ino),
        .size = static_cast<std::uint64_t>(info.st_size),
        .mode = static_cast<std::uint64_t>(info.st_mode),
        .owner = static_cast<std::uint64_t>(info.st_uid),
        .modified_ns = std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec,
        .changed_ns = std::int64_t{info.st_ctim.tv_sec} * 1'000'000'000 + info.st_ctim.tv_nsec};
}

std::optional<Store::Stamp> ItemFile::stamp() const {
    return file_ ? std::optional(stamp_of(file_->info())) : std::nullopt;
}

// Why the agent does not trust a file, as lstat saw it: another user's said as such, for the doctor.
std::error_code refusal_of(const struct stat& info) {
    std::error_code refused = files::refusal_of(info);
    if (refused == files::Refusal::open_to_others && info.st_uid != ::geteuid() && info.st_uid != 0) {
        return make_error_code(files::Refusal::other_owner);
    }
    return refused;
}

struct DirClose {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in the folder open as `folder`, sorted: the items' ids in the order they were made.
std::vector<std::string> names_in(const files::Fd& folder) {
    std::vector<std::string> names;
    int fd = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return names;
    }
    std::unique_ptr<DIR, DirClose> dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
        return names;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        names.emplace_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string id_of(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    return name.substr(0, name.size() - kSuffix.size());
}

bool is_item_name(std::string_view name) {
    return name.size() > kSuffix.size() && name.ends_with(kSuffix);
}

// What the journals of the folder hold now, but `except`'s. A journal grows between two puts: each put
// counts it as it stands.
std::uint64_t journal_bytes(const std::filesystem::path& dir, std::string_view except) {
    const std::string own = journal_path(dir, except).filename().string();
    std::uint64_t bytes = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        std::string name = entry.path().filename().string();
        struct stat info {};
        if (name.ends_with(kJournalSuffix) && name != own && ::lstat(entry.path().c_str(), &info) == 0 &&
            !files::refusal_of(info)) {
            bytes += static_cast<std::uint64_t>(info.st_size);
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
    // The user's own files alone: what another user left there takes none of her room.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir_, error)) {
        std::string name = entry.path().filename().string();
        struct stat info {};
        if (is_item_name(name) && ::lstat(entry.path().c_str(), &info) == 0 && !files::refusal_of(info)) {
            sizes_[id_of(entry.path())] = static_cast<std::uint64_t>(info.st_size);
        }
    }
}

std::expected<void, Refused> Store::put(const Item& item) {
    if (!valid_id(item.id)) {
        return std::unexpected(Refused{Refused::Why::Failed, "invalid item id"});
    }
    std::string bytes = encode(item);
    std::lock_guard lock(mutex_);
    if (bytes.size() > std::min(limits_.item_bytes, limits_.bytes)) {
        refused_ = true;
        return std::unexpected(
            Refused{Refused::Why::Full, fmt::format("{} bytes are past an item's limit", bytes.size())});
    }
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
    std::lock_guard listing_lock(listing_);
    Listing listing;
    auto folder = files::open_private_dir(dir_);
    if (!folder) {
        if (!files::is_missing(folder.error())) {
            listing.ignored.push_back({dir_, folder.error()});  // a link, another user's: nothing of it
        }
        seen_.clear();
        std::lock_guard lock(mutex_);
        scanned_ = true;
        sizes_.clear();
        return listing;
    }
    const std::uint64_t item_limit = std::min(limits_.item_bytes, limits_.bytes);
    std::uint64_t listed_bytes = 0;
    std::map<std::string, std::uint64_t> own;  // what the limits of a put count
    std::map<std::string, Seen> seen;
    for (const std::string& name : names_in(*folder)) {
        if (!is_item_name(name)) {
            continue;
        }
        const std::filesystem::path path = dir_ / name;
        const std::string id = id_of(path);
        struct stat info {};
        if (::fstatat(folder->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                listing.ignored.push_back({path, std::error_code(errno, std::generic_category())});
            }
            continue;  // gone since the folder was read
        }
        // Looked at, not opened: a link, a FIFO, another user's file is never opened.
        if (std::error_code refused = refusal_of(info)) {
            listing.ignored.push_back({path, refused});
            continue;
        }
        own[id] = static_cast<std::uint64_t>(info.st_size);
        if (!valid_id(id)) {
            listing.ignored.push_back({path, make_error_code(Damage::not_a_name)});
            continue;
        }
        // Oldest first, as the folder's limits let its items in; what is past them is not read.
        const auto size = static_cast<std::uint64_t>(info.st_size);
        if (size > item_limit) {
            listing.ignored.push_back({path, make_error_code(files::Refusal::too_large)});
            continue;
        }
        if (listing.items.size() + 1 > limits_.items || listed_bytes + size > limits_.bytes) {
            listing.ignored.push_back({path, make_error_code(Damage::past_limits)});
            continue;
        }
        Seen found;
        if (auto before = seen_.find(name); before != seen_.end() && before->second.stamp == stamp_of(info)) {
            found = before->second;
        } else {
            ItemFile file(path, id, item_limit);
            if (file.gone()) {
                continue;
            }
            found = Seen{
                .stamp = file.stamp().value_or(stamp_of(info)), .listed = file.head(), .why = file.why()};
            if (!found.listed && !found.why) {
                found.why = make_error_code(Damage::no_record);
            }
        }
        seen[name] = found;
        if (!found.listed) {
            listing.ignored.push_back({path, found.why});
            continue;
        }
        listed_bytes += size;
        listing.items.push_back(*found.listed);
    }
    seen_ = std::move(seen);
    // What the limits count is taken again from the folder as it is now.
    std::lock_guard lock(mutex_);
    scanned_ = true;
    sizes_ = std::move(own);
    return listing;
}

std::optional<Item> Store::read(const std::string& id) {
    if (!valid_id(id) || !files::open_private_dir(dir_)) {
        return std::nullopt;
    }
    ItemFile file(file_of(dir_, id), id, std::min(limits_.item_bytes, limits_.bytes));
    std::optional<std::string> audio = file.audio();
    if (!audio) {
        return std::nullopt;
    }
    return Item{id, std::move(file.head()->record), std::move(*audio)};
}

Store::Loaded Store::load() {
    Listing listing = list();
    Loaded loaded{.items = {}, .ignored = std::move(listing.ignored)};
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
        // Only the user's own files: another's, a link, a FIFO are left where they are.
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0 || files::refusal_of(info)) {
            continue;
        }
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
    return files::unfinished_dir();
}

const std::error_category& damage_category() {
    static const DamageCategory category;
    return category;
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
