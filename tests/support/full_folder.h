#pragma once
// A folder on a small file system of its own, filled up: every write there fails as on a full disk
// (ENOSPC). It needs the right to mount: the test program then runs in a mount namespace of its own,
// so nothing is mounted on the machine itself.
#include <expected>
#include <filesystem>
#include <string>

namespace tavorin::test {

class FullFolder {
  public:
    // Mounts a small tmpfs at `at` (created when missing); why not when it cannot be mounted here.
    static std::expected<FullFolder, std::string> mount(const std::filesystem::path& at);
    FullFolder(FullFolder&& other) noexcept;
    FullFolder& operator=(FullFolder&&) = delete;
    ~FullFolder();

    // Fills what is left of the file system.
    void fill();
    // Frees it again.
    void free();

  private:
    explicit FullFolder(std::filesystem::path at) : at_(std::move(at)) {}
    std::filesystem::path at_;
};

}  // namespace tavorin::test
