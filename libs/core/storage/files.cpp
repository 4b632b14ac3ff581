#include "core/storage/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

std::optional<std::string> read(const std::filesystem::path& path) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (got == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                  mode_t mode) {
    std::filesystem::path temporary = path;
    temporary += ".tmp-" + new_id().substr(0, 8);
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
    return {};
}

std::expected<void, std::error_code> write_atomic_making_dirs(const std::filesystem::path& path,
                                                              std::string_view bytes, mode_t mode) {
    if (auto made = ensure_dir(path.parent_path()); !made) {
        return made;
    }
    return write_atomic(path, bytes, mode);
}

}  // namespace tavorin::files
