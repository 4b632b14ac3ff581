#pragma once
// One agent a folder: an exclusive flock(2) on a private file beside the folder, taken without waiting
// and held while the lock lives. The kernel lets it go with the process, so a crash or a kill never
// leaves the folder taken for the next start.
#include <expected>
#include <filesystem>
#include <system_error>

namespace tavorin::files {

class FolderLock {
  public:
    // The lock of `folder`: `<folder>.lock` in its parent, made 0600 (the parent 0700) when missing.
    // Refused as held elsewhere (is_held_elsewhere) while another open of that file holds it, in this
    // process or another; a lock file that is no regular file of the user's own is refused as read_private
    // refuses a settings file.
    [[nodiscard]] static std::expected<FolderLock, std::error_code> take(const std::filesystem::path& folder);

    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

  private:
    explicit FolderLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Another holder has the folder: the one refusal that is no failure.
[[nodiscard]] bool is_held_elsewhere(const std::error_code& error);

}  // namespace tavorin::files
