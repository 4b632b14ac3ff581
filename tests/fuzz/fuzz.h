#pragma once
// What the fuzz targets share: the input as text, quiet logs, a check that ends the run as a finding,
// and an in-memory file for the readers that take a descriptor.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/log.h"

namespace tavorin::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Every target logs what it refuses; at a fuzzer's pace that is all the time would go to. Called
// first by each input; only the first call does anything.
inline void quiet_logs() {
    static const bool quiet = [] {
        log::set_filter([](log::Level, std::string_view) { return false; });
        return true;
    }();
    (void)quiet;
}

// A broken promise of the code under test: the fuzzer keeps the input as a finding.
inline void check(bool holds, const char* promise) {
    if (!holds) {
        std::fprintf(stderr, "fuzz: broken: %s\n", promise);
        std::abort();
    }
}

// A folder of the process's own under /tmp for the targets that read files, removed at the exit.
inline std::filesystem::path private_folder(std::string_view target) {
    static std::filesystem::path folder;
    std::string name = "/tmp/tavorin-fuzz-" + std::string(target) + "-XXXXXX";
    check(::mkdtemp(name.data()) != nullptr, "a private folder for the files");
    folder = name;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    });
    return folder;
}

// The bytes in a file of their own in memory, read from the start; a stream that ends after them.
class MemoryFile {
  public:
    explicit MemoryFile(std::string_view bytes) : fd_(::memfd_create("fuzz-input", MFD_CLOEXEC)) {
        check(fd_ >= 0, "memfd_create works");
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            check(n > 0, "the in-memory file takes the input");
            done += static_cast<std::size_t>(n);
        }
        ::lseek(fd_, 0, SEEK_SET);
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

}  // namespace tavorin::fuzz
