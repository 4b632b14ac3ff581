#pragma once
// A stand-in for the browser: it starts the real tavorin-web-host with pipes on its standard streams
// and speaks native messaging (the machine's byte order) with it, as Chrome does.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "peers/fake_extension.h"

namespace tavorin::test {

class FakeBrowser {
  public:
    // Starts the host with the test's environment plus the given NAME=VALUE entries.
    explicit FakeBrowser(const std::filesystem::path& host, std::vector<std::string> extra_env = {});
    ~FakeBrowser();  // closes the host's input and reaps it (killed when it does not end)
    FakeBrowser(const FakeBrowser&) = delete;
    FakeBrowser& operator=(const FakeBrowser&) = delete;

    PeerChannel& channel() { return *channel_; }
    // The host's exit code once it ended within the limit (a signal gives 128 + its number).
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    std::string error_output();  // standard error so far
    // Writes frames of the payload without ever blocking, until the host has taken nothing more for
    // `stall` or has gone. The last frame may be cut short: only a hang-up may follow. Bytes written.
    std::size_t fill_input(std::string_view payload, std::chrono::milliseconds stall);
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
    std::unique_ptr<PeerChannel> channel_;
    int input_fd_ = -1;  // owned by the channel
    int error_fd_ = -1;
    std::mutex error_mutex_;
    std::string error_text_;
    std::jthread error_reader_;
};

// The directory of the built programs (TAVORIN_BIN_DIR, set by the test runner).
std::filesystem::path bin_dir();

}  // namespace tavorin::test
