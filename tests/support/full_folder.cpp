/*
 * Gives tests a 256 KiB tmpfs that can be filled until nothing more fits. The process leaves the
 * machine's mount namespace once, while the program loads, and mount() hands back the stored
 * reason if that was refused. A successful mount belongs to one FullFolder, whose destructor
 * detaches it.
 */
#include "support/full_folder.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace tavorin::test {
namespace {

constexpr const char* kFiller = ".filler";

// Taken before main, while the program has one thread, so that every thread it starts later sees the
// same mounts.
const std::optional<std::string>& namespace_refusal() {
    static const std::optional<std::string> refusal = []() -> std::optional<std::string> {
        if (::unshare(CLONE_NEWNS) != 0) {
            return std::string("no mount namespace: ") + std::strerror(errno);
        }
        // The new namespace starts with copies of the old mounts, which may still pass events to
        // each other. Making the whole tree private keeps later mounts from spreading back.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("mounts not made private: ") + std::strerror(errno);
        }
        return std::nullopt;
    }();
    return refusal;
}
[[maybe_unused]] const bool taken_at_load = namespace_refusal().has_value();

}  // namespace

std::expected<FullFolder, std::string> FullFolder::mount(const std::filesystem::path& at) {
    if (const auto& refusal = namespace_refusal()) {
        return std::unexpected(*refusal);
    }
    std::error_code ignored;
    std::filesystem::create_directories(at, ignored);
    if (::mount("tavorin-test", at.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
        return std::unexpected(std::string("tmpfs not mounted: ") + std::strerror(errno));
    }
    return FullFolder(at);
}

FullFolder::FullFolder(FullFolder&& other) noexcept : at_(std::move(other.at_)) {
    // A moved-from path has no promised value, and only an empty one keeps this destructor from
    // unmounting what the new object owns.
    other.at_.clear();
}

FullFolder::~FullFolder() {
    if (!at_.empty()) {
        ::umount2(at_.c_str(), MNT_DETACH);
    }
}

void FullFolder::fill() {
    int fd = ::open((at_ / kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    std::vector<char> block(4096, 'x');
    // Once a block no longer goes in whole, half of it is tried, from 4096 down to 1, so that even
    // a one-byte write finds no room.
    for (std::size_t size = block.size(); size > 0; size /= 2) {
        while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
        }
    }
    ::close(fd);
}

void FullFolder::free() {
    std::error_code ignored;
    std::filesystem::remove(at_ / kFiller, ignored);
}

}  // namespace tavorin::test
