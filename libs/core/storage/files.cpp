#include "core/storage/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>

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

// Closes the descriptor on every path out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// write_atomic's temporaries: `<name>.tmp-` and the first hex digits of a fresh id.
constexpr std::string_view temporary_mark = ".tmp-";
constexpr std::size_t temporary_suffix_length = 8;

bool is_temporary_suffix(std::string_view suffix) {
    return suffix.size() == temporary_suffix_length &&
           suffix.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::expected<void, std::error_code> sync_folder(const std::filesystem::path& dir) {
    Fd folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd < 0 || ::fsync(folder.fd) != 0) {
        return std::unexpected(last_error());
    }
    return {};
}

}  // namespace

std::optional<std::filesystem::path> config_dir() {
    return xdg_dir("XDG_CONFIG_HOME", ".config");
}
std::optional<std::filesystem::path> state_dir() {
    return xdg_dir("XDG_STATE_HOME", ".local/state");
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

std::expected<void, std::error_code> ensure_private_dir(const std::filesystem::path& dir) {
    if (auto made = ensure_dir(dir); !made) {
        return made;
    }
    if (::chmod(dir.c_str(), 0700) != 0) {
        return std::unexpected(last_error());
    }
    return {};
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
        }
        return "refused";
    }
};

// Another user could have written it: group or others may write, or it belongs to someone else
// (who may change its rights at will). root's own files are trusted, as ssh trusts them.
bool open_to_others(const struct stat& info) {
    return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (info.st_uid != ::geteuid() && info.st_uid != 0);
}

std::expected<std::string, std::error_code> read_checked(const std::filesystem::path& path, bool trusted,
                                                         std::optional<std::size_t> last_bytes = {}) {
    // Checked before the open, which would wait for a writer on a FIFO; the open is non-blocking and
    // checked again, in case the path was replaced between the two.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::unexpected(last_error());
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(make_error_code(Refusal::not_a_file));
    }
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (file.fd < 0) {
        return std::unexpected(last_error());
    }
    if (::fstat(file.fd, &info) != 0) {
        return std::unexpected(last_error());
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(make_error_code(Refusal::not_a_file));
    }
    if (trusted && open_to_others(info)) {
        return std::unexpected(make_error_code(Refusal::open_to_others));
    }
    std::size_t left = std::numeric_limits<std::size_t>::max();
    if (last_bytes && static_cast<std::uint64_t>(info.st_size) > *last_bytes) {
        if (::lseek(file.fd, info.st_size - static_cast<off_t>(*last_bytes), SEEK_SET) < 0) {
            return std::unexpected(last_error());
        }
    }
    if (last_bytes) {
        left = *last_bytes;  // a file that grows meanwhile is read no further
    }
    std::string bytes;
    char buffer[65536];
    while (left > 0) {
        ssize_t got = ::read(file.fd, buffer, std::min(sizeof buffer, left));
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
        left -= static_cast<std::size_t>(got);
    }
    return bytes;
}

}  // namespace

const std::error_category& refusal_category() {
    static const RefusalCategory category;
    return category;
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
    return read_checked(path, false);
}

std::expected<std::string, std::error_code> read_private(const std::filesystem::path& path) {
    return read_checked(path, true);
}

std::expected<std::string, std::error_code> read_tail(const std::filesystem::path& path,
                                                      std::size_t max_bytes) {
    return read_checked(path, false, max_bytes);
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
        if (file.fd < 0) {
            return std::unexpected(last_error());
        }
        if (::fchmod(file.fd, mode) != 0) {
            auto error = last_error();
            ::unlink(temporary.c_str());
            return std::unexpected(error);
        }
        std::size_t written = 0;
        while (written < bytes.size()) {
            ssize_t n = ::write(file.fd, bytes.data() + written, bytes.size() - written);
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
        if (::fsync(file.fd) != 0) {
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
