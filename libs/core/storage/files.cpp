#include "core/storage/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "core/base/ids.h"

namespace tavorin::files {
namespace {

std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback_under_home) {
    if (const char* value = std::getenv(variable); value && value[0] == '/') {
        return std::filesystem::path(value) / "TavorinAgent";
    }
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        return std::filesystem::path(home) / fallback_under_home / "TavorinAgent";
    }
    return std::nullopt;
}

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// The folders make_own_folders refused, for the life of the process.
struct Refused {
    std::mutex mutex;
    std::map<std::filesystem::path, RefusedFolder> dirs;
};

Refused& refused_dirs() {
    static Refused& refused = *new Refused;  // never destroyed: read until the process ends
    return refused;
}

std::optional<std::filesystem::path> unless_refused(std::optional<std::filesystem::path> dir) {
    if (!dir) {
        return dir;
    }
    std::lock_guard lock(refused_dirs().mutex);
    if (refused_dirs().dirs.contains(*dir)) {
        return std::nullopt;
    }
    return dir;
}

// write_atomic's temporaries: `<name>.tmp-` and the first hex digits of a fresh id.
constexpr std::string_view temporary_mark = ".tmp-";
constexpr std::size_t temporary_suffix_length = 8;

bool is_temporary_suffix(std::string_view suffix) {
    return suffix.size() == temporary_suffix_length &&
           suffix.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::expected<void, std::error_code> sync_folder(const std::filesystem::path& dir) {
    Fd folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!folder || ::fsync(folder.get()) != 0) {
        return std::unexpected(last_error());
    }
    return {};
}

}  // namespace

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::optional<std::filesystem::path> config_dir() {
    return unless_refused(xdg_dir("XDG_CONFIG_HOME", ".config"));
}
std::optional<std::filesystem::path> state_dir() {
    return unless_refused(xdg_dir("XDG_STATE_HOME", ".local/state"));
}
std::optional<std::filesystem::path> logs_dir() {
    auto state = state_dir();
    return state ? unless_refused(*state / "Logs") : std::nullopt;
}
std::optional<std::filesystem::path> unfinished_dir() {
    auto state = state_dir();
    return state ? unless_refused(*state / "Unfinished") : std::nullopt;
}

std::expected<void, std::error_code> ensure_dir(const std::filesystem::path& dir) {
    std::error_code ignored;
    if (std::filesystem::is_directory(dir, ignored)) {
        return {};
    }
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto made = ensure_dir(dir.parent_path()); !made) {
            return made;
        }
    }
    if (::mkdir(dir.c_str(), 0700) != 0) {
        auto error = last_error();
        if (error.value() != EEXIST) {
            return std::unexpected(error);
        }
        if (std::filesystem::is_directory(dir, ignored)) {
            return {};  // made meanwhile by another
        }
        return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    }
    // The umask may have taken rights the agent needs.
    if (::chmod(dir.c_str(), 0700) != 0) {
        return std::unexpected(last_error());
    }
    return {};
}

namespace {

bool is_link(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

std::expected<Fd, std::error_code> open_private_dir(const std::filesystem::path& dir) {
    // Not through a link at its end: its entries would be another folder's, perhaps another user's.
    Fd folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!folder) {
        auto error = last_error();
        if (is_link(dir)) {
            return std::unexpected(make_error_code(Refusal::symbolic_link));
        }
        return std::unexpected(error);
    }
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0) {
        return std::unexpected(last_error());
    }
    // Its owner may open it to anyone at any time, and may swap what it holds.
    if (info.st_uid != ::geteuid()) {
        return std::unexpected(make_error_code(Refusal::other_owner));
    }
    // Tightened through the descriptor, never the name: the folder checked is the one changed.
    if ((info.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0) {
        return std::unexpected(last_error());
    }
    return folder;
}

std::expected<void, std::error_code> ensure_private_dir(const std::filesystem::path& dir) {
    if (auto made = ensure_dir(dir); !made) {
        if (is_link(dir)) {
            return std::unexpected(make_error_code(Refusal::symbolic_link));  // a link to nothing
        }
        return made;
    }
    if (auto opened = open_private_dir(dir); !opened) {
        return std::unexpected(opened.error());
    }
    return {};
}

std::vector<RefusedFolder> make_own_folders() {
    std::vector<RefusedFolder> refused;
    auto make = [&](RefusedFolder::Holds holds, std::optional<std::filesystem::path> dir) {
        if (!dir) {
            return;
        }
        auto made = ensure_private_dir(*dir);
        // A folder the system cannot make now (a full disk, one read only) is no other user's: each write
        // there fails and says so, as before.
        if (made || made.error().category() != refusal_category()) {
            return;
        }
        refused.push_back({holds, *dir, made.error()});
        std::lock_guard lock(refused_dirs().mutex);
        refused_dirs().dirs.insert_or_assign(*dir, refused.back());
    };
    // The state folder first: its two folders are refused with it.
    make(RefusedFolder::Holds::settings, config_dir());
    make(RefusedFolder::Holds::state, state_dir());
    make(RefusedFolder::Holds::logs, logs_dir());
    make(RefusedFolder::Holds::unfinished, unfinished_dir());
    return refused;
}

std::vector<RefusedFolder> refused_folders() {
    std::lock_guard lock(refused_dirs().mutex);
    std::vector<RefusedFolder> refused;
    for (const auto& [dir, folder] : refused_dirs().dirs) {
        refused.push_back(folder);
    }
    return refused;
}

namespace {

class RefusalCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "tavorin.files"; }
    std::string message(int value) const override {
        switch (static_cast<Refusal>(value)) {
            case Refusal::not_a_file:
                return "not a regular file";
            case Refusal::open_to_others:
                return "writable by other users";
            case Refusal::symbolic_link:
                return "a symbolic link";
            case Refusal::too_large:
                return "larger than its limit";
            case Refusal::other_owner:
                return "owned by another user";
        }
        return "refused";
    }
};

// Another user could have written it: group or others may write, or it belongs to someone else
// (who may change its rights at will). root's own files are trusted, as ssh trusts them.
bool open_to_others(const struct stat& info) {
    return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (info.st_uid != ::geteuid() && info.st_uid != 0);
}

// An ordinary read of a file the doctor names: checked before the open, which would wait for a writer on
// a FIFO; the open is non-blocking and checked again, in case the path was replaced between the two.
std::expected<std::string, std::error_code> read_regular(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::unexpected(last_error());
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(make_error_code(Refusal::not_a_file));
    }
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (!file) {
        return std::unexpected(last_error());
    }
    if (::fstat(file.get(), &info) != 0) {
        return std::unexpected(last_error());
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(make_error_code(Refusal::not_a_file));
    }
    std::string bytes;
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_error());
        }
        if (got == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace

const std::error_category& refusal_category() {
    static const RefusalCategory category;
    return category;
}

std::error_code refusal_of(const struct stat& info) {
    if (S_ISLNK(info.st_mode)) {
        return make_error_code(Refusal::symbolic_link);
    }
    if (!S_ISREG(info.st_mode)) {
        return make_error_code(Refusal::not_a_file);
    }
    if (open_to_others(info)) {
        return make_error_code(Refusal::open_to_others);
    }
    return {};
}

std::expected<PrivateFile, std::error_code> open_private(const std::filesystem::path& path, Lease lease) {
    // Found, not opened: a FIFO or a device is refused before anything could wait on it or wake it.
    Fd found{::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
    if (!found) {
        return std::unexpected(last_error());
    }
    struct stat info {};
    if (::fstat(found.get(), &info) != 0) {
        return std::unexpected(last_error());
    }
    if (std::error_code refused = refusal_of(info)) {
        return std::unexpected(refused);
    }
    // Opened through the descriptor found, so the file checked is the one read whatever the name now
    // stands for. Without /proc, by the name again, refused unless it is still that file.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (lease == Lease::refuse ? O_NONBLOCK : 0);
    Fd file{::open(fmt::format("/proc/self/fd/{}", found.get()).c_str(), flags)};
    if (!file && errno == ENOENT) {
        file = Fd{::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW)};
    }
    if (!file) {
        return std::unexpected(last_error());
    }
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) {
        return std::unexpected(last_error());
    }
    if (opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) {
        return std::unexpected(make_error_code(Refusal::not_a_file));
    }
    if (std::error_code refused = refusal_of(opened)) {
        return std::unexpected(refused);
    }
    return PrivateFile(std::move(file), opened);
}

std::expected<Fd, std::error_code> open_private_for_writing(const std::filesystem::path& path, int flags) {
    // Cut only once it is found to be the user's own.
    const bool cut = (flags & O_TRUNC) != 0;
    Fd file{::open(path.c_str(), (flags & ~O_TRUNC) | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)};
    if (!file) {
        if (errno == ELOOP) {
            return std::unexpected(make_error_code(Refusal::symbolic_link));
        }
        if (errno == ENXIO) {
            return std::unexpected(make_error_code(Refusal::not_a_file));  // a FIFO nobody reads
        }
        return std::unexpected(last_error());
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return std::unexpected(last_error());
    }
    if (std::error_code refused = refusal_of(info)) {
        return std::unexpected(refused);
    }
    if (cut && ::ftruncate(file.get(), 0) != 0) {
        return std::unexpected(last_error());
    }
    return file;
}

std::expected<std::string, std::error_code> PrivateFile::read_at(std::uint64_t at, std::size_t count) const {
    std::string bytes(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        ssize_t got = ::pread(fd_.get(), bytes.data() + done, std::min<std::size_t>(count - done, 1 << 30),
                              static_cast<off_t>(at + done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_error());
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
    return read_regular(path);
}

std::expected<std::string, std::error_code> read_private(const std::filesystem::path& path,
                                                         std::uint64_t max_bytes) {
    auto file = open_private(path);
    if (!file) {
        return std::unexpected(file.error());
    }
    if (file->size() > max_bytes) {
        return std::unexpected(make_error_code(Refusal::too_large));
    }
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(file->size(), std::uint64_t{64} << 20)));
    while (true) {
        // Never more than a byte past the limit: enough to know that the file grew past it meanwhile.
        const std::uint64_t room = max_bytes - bytes.size();
        auto chunk = file->read_at(bytes.size(), room < kChunk ? static_cast<std::size_t>(room) + 1 : kChunk);
        if (!chunk) {
            return std::unexpected(chunk.error());
        }
        if (chunk->empty()) {
            return bytes;
        }
        if (chunk->size() > room) {
            return std::unexpected(make_error_code(Refusal::too_large));
        }
        bytes += *chunk;
    }
}

std::expected<std::string, std::error_code> read_tail(const std::filesystem::path& path,
                                                      std::size_t max_bytes) {
    auto file = open_private(path);
    if (!file) {
        return std::unexpected(file.error());
    }
    // A file that grows meanwhile is read no further.
    std::uint64_t from = file->size() > max_bytes ? file->size() - max_bytes : 0;
    return file->read_at(from, static_cast<std::size_t>(std::min<std::uint64_t>(file->size(), max_bytes)));
}

bool is_missing(const std::error_code& error) {
    // A file in place of one of its folders: the file cannot exist either.
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

std::optional<std::string> read(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (!bytes) {
        return std::nullopt;
    }
    return std::move(*bytes);
}

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                  mode_t mode) {
    std::filesystem::path temporary = path;
    temporary += std::string(temporary_mark) + new_id().substr(0, temporary_suffix_length);
    {
        Fd file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
        if (!file) {
            return std::unexpected(last_error());
        }
        if (::fchmod(file.get(), mode) != 0) {
            auto error = last_error();
            ::unlink(temporary.c_str());
            return std::unexpected(error);
        }
        std::size_t written = 0;
        while (written < bytes.size()) {
            ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                auto error = last_error();
                ::unlink(temporary.c_str());
                return std::unexpected(error);
            }
            written += static_cast<std::size_t>(n);
        }
        if (::fsync(file.get()) != 0) {
            auto error = last_error();
            ::unlink(temporary.c_str());
            return std::unexpected(error);
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        auto error = last_error();
        ::unlink(temporary.c_str());
        return std::unexpected(error);
    }
    // The rename is durable only once the folder is: a power cut could otherwise bring back the old file.
    return sync_folder(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
}

std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> removed;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        std::string name = entry.path().filename().string();
        auto mark = name.rfind(temporary_mark);
        if (mark == std::string::npos || mark == 0 ||
            !is_temporary_suffix(name.substr(mark + temporary_mark.size()))) {
            continue;
        }
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != ::geteuid()) {
            continue;
        }
        if (::unlink(entry.path().c_str()) == 0) {
            removed.push_back(entry.path());
        }
    }
    return removed;
}

std::expected<void, std::error_code> write_atomic_making_dirs(const std::filesystem::path& path,
                                                              std::string_view bytes, mode_t mode) {
    if (auto made = ensure_dir(path.parent_path()); !made) {
        return made;
    }
    return write_atomic(path, bytes, mode);
}

}  // namespace tavorin::files
