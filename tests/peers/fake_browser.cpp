/*
 * Starts a host program with its three standard streams on pipes, and lets a test talk to it,
 * overfill its input and collect its exit code. Messages go through the channel built on the input
 * and output pipes, while a background thread drains standard error into a string guarded by a
 * mutex. Waiting for the exit also joins that thread, so after a successful wait the error text is
 * complete. Destruction hangs up first, then waits, and kills only as a last resort.
 */
#include "peers/fake_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tavorin::test {

std::filesystem::path bin_dir() {
    const char* dir = std::getenv("TAVORIN_BIN_DIR");
    return dir ? std::filesystem::path(dir) : std::filesystem::current_path();
}

FakeBrowser::FakeBrowser(const std::filesystem::path& host, std::vector<std::string> extra_env) {
    int input[2];
    int output[2];
    int errors[2];
    // Close-on-exec keeps these descriptors out of the child; the dup2 actions below make copies
    // without that flag, so just the three standard streams survive.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 ||
        ::pipe2(errors, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        env.emplace_back(*entry);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    // Pointers are taken once env has stopped growing, since a reallocation would leave them
    // dangling.
    for (auto& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    std::string program = host.string();
    char* argv[] = {program.data(), nullptr};
    // posix_spawn returns the error number itself, hence strerror(spawned) below instead of errno.
    int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    ::close(errors[1]);
    if (spawned != 0) {
        ::close(input[1]);
        ::close(output[0]);
        ::close(errors[0]);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
    }
    channel_ = std::make_unique<PeerChannel>(output[0], input[1], PeerChannel::Order::Native);
    input_fd_ = input[1];
    error_fd_ = errors[0];
    // Ends at end of file, which can come only because the parent closed its own copy of the write
    // end above.
    error_reader_ = std::jthread([this] {
        char buffer[4096];
        while (true) {
            ssize_t got = ::read(error_fd_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return;
            }
            std::lock_guard lock(error_mutex_);
            error_text_.append(buffer, static_cast<std::size_t>(got));
        }
    });
}

FakeBrowser::~FakeBrowser() {
    channel_->hang_up();
    if (!wait_exit(std::chrono::milliseconds(3000))) {
        ::kill(pid_, SIGKILL);
        wait_exit(std::chrono::milliseconds(3000));
    }
    if (error_reader_.joinable()) {
        error_reader_.join();
    }
    ::close(error_fd_);
}

std::optional<int> FakeBrowser::wait_exit(std::chrono::milliseconds limit) {
    // A child can be reaped only once, so later calls answer from the stored code.
    if (exit_code_) {
        return exit_code_;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // For example, exit(3) gives 3 and SIGKILL (9) gives 137.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (error_reader_.joinable()) {
                error_reader_.join();  // the host is gone: its standard error is complete
            }
            return exit_code_;
        }
        // Checked after waitpid, so even a zero limit polls once.
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::size_t FakeBrowser::fill_input(std::string_view payload, std::chrono::milliseconds stall) {
    std::string frame =
        PeerChannel::header(static_cast<std::uint32_t>(payload.size()), PeerChannel::Order::Native);
    frame.append(payload);
    int flags = ::fcntl(input_fd_, F_GETFL);
    ::fcntl(input_fd_, F_SETFL, flags | O_NONBLOCK);
    std::size_t written = 0;
    std::size_t at = 0;  // in the frame being written
    while (true) {
        ssize_t n = ::write(input_fd_, frame.data() + at, frame.size() - at);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            // Wraps to 0 when a frame is complete: with a 10-byte frame and at = 7, writing 3
            // gives 0, while writing 2 gives 9 and the next write sends the last byte.
            at = (at + static_cast<std::size_t>(n)) % frame.size();
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        pollfd entry{input_fd_, POLLOUT, 0};
        // The pipe is full; each wait gets the whole stall time afresh, and a timeout ends the
        // loop.
        if (n < 0 && errno == EAGAIN && ::poll(&entry, 1, static_cast<int>(stall.count())) > 0) {
            continue;  // room again, or the host has gone: the next write tells
        }
        break;
    }
    ::fcntl(input_fd_, F_SETFL, flags);
    return written;
}

std::string FakeBrowser::error_output() {
    std::lock_guard lock(error_mutex_);
    return error_text_;
}

}  // namespace tavorin::test
