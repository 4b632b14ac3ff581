/*
 * Takes an exclusive flock on a file beside a folder and ties its release to the life of one
 * object. take() opens the file, checks on the descriptor itself that it is a regular file of this
 * user, and locks it last. The descriptor then travels with each move, and the object that ends up
 * holding it closes it.
 */
#include "core/storage/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/storage/files.h"

namespace tavorin::files {

std::expected<FolderLock, std::error_code> FolderLock::take(const std::filesystem::path& folder) {
    if (auto made = ensure_private_dir(folder.parent_path()); !made) {
        return std::unexpected(made.error());
    }
    std::filesystem::path file = folder;
    file += ".lock";
    // Non-blocking: a FIFO put in its place never holds the start up.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // Owns the descriptor from here on, so each early return below closes it; the error code is
    // built from errno before that close.
    FolderLock lock(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(make_error_code(Refusal::not_a_file));
    }
    // Another user's file would let that user hold the doctor's folder.
    if (info.st_uid != ::geteuid()) {
        return std::unexpected(make_error_code(Refusal::open_to_others));
    }
    if ((info.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    int locked = 0;
    // Only a signal is retried; a lock held elsewhere ends the loop with EWOULDBLOCK, which
    // is_held_elsewhere recognises.
    while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    return lock;
}

// The source is left at -1, so its destructor closes nothing and the lock survives the move.
FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FolderLock::~FolderLock() {
    // The last descriptor of the open file closed: the lock goes with it.
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool is_held_elsewhere(const std::error_code& error) {
    // Linux gives both names one number, but POSIX lets them differ.
    return error == std::errc::operation_would_block || error == std::errc::resource_unavailable_try_again;
}

}  // namespace tavorin::files
