/*
 * Runs a test body in a forked child, if asked under another uid and gid, and gives the parent its
 * exit code. A pipe tells the parent that the child got through the switch: one byte means it is
 * about to run the body, end of file means it ended before that. The ChildProcess owns the pid
 * until wait() has reaped it, or else its destructor kills and reaps it.
 */
#include "support/other_user.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace tavorin::test {
namespace {

constexpr int kNotPermitted = 77;

}  // namespace

int connect_loopback(std::uint16_t port, int made) {
    int fd = made >= 0 ? made : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // The descriptor is closed on failure even when the caller made it, so a caller that passes
    // one in must not close it again after -1.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

Signal::Signal() {
    (void)::pipe2(fds_, O_CLOEXEC);
}

Signal::~Signal() {
    for (int fd : fds_) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void Signal::close_writer() {
    // Storing -1 keeps the destructor from closing the same number twice, by when it could belong
    // to another file.
    if (fds_[1] >= 0) {
        ::close(std::exchange(fds_[1], -1));
    }
}

void Signal::post() const {
    char byte = 1;
    (void)!::write(fds_[1], &byte, 1);
}

bool Signal::wait(std::chrono::milliseconds limit) const {
    pollfd ready{fds_[0], POLLIN, 0};
    while (true) {
        int polled = ::poll(&ready, 1, static_cast<int>(limit.count()));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled != 1) {
            return false;
        }
        char byte = 0;
        // At end of file poll also reports the descriptor, but read then returns 0, which makes
        // this false without waiting for the limit.
        return ::read(fds_[0], &byte, 1) == 1;
    }
}

std::optional<ChildProcess> ChildProcess::run(bool as_other_user, const std::function<int()>& body) {
    if (as_other_user && ::geteuid() != 0) {
        return std::nullopt;
    }
    Signal started;
    pid_t pid = ::fork();
    if (pid < 0) {
        return std::nullopt;
    }
    if (pid == 0) {
        // The order matters: groups go first, then the gid, then the uid, because once the uid is
        // given up the process may no longer change the other two.
        if (as_other_user &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(other_uid, other_uid, other_uid) != 0 ||
             ::setresuid(other_uid, other_uid, other_uid) != 0)) {
            ::_exit(kNotPermitted);
        }
        rlimit files{};
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
            files.rlim_cur = files.rlim_max;
            (void)::setrlimit(RLIMIT_NOFILE, &files);
        }
        // Sent only after the switch, so the parent never gets a child that still runs as root
        // against its wish. _exit then skips the exit handlers and buffered output copied from the
        // parent.
        started.post();
        ::_exit(body());
    }
    // Made before the wait, so that returning early still kills and reaps the child.
    ChildProcess child(pid);
    // While the parent held a writing end of its own, a child that died would not bring end of
    // file, and the wait would last the full ten seconds.
    started.close_writer();
    if (!started.wait(std::chrono::seconds(10))) {
        return std::nullopt;  // the switch was refused: the child ended without starting
    }
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        (void)::waitpid(pid_, &status, 0);
    }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
        int status = 0;
        pid_t ended = ::waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) {
            // The pid is free for reuse once reaped. Forgetting it keeps the destructor from
            // killing a stranger, and makes a further wait() return none at once.
            pid_ = -1;
            // A child ended by a signal gives 128 plus its number, as in a shell: SIGKILL, 9,
            // gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

}  // namespace tavorin::test
