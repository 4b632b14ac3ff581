#pragma once
// A child process that stands for another account of a shared machine: it runs as the unprivileged
// user nobody (65534). The tests run as root, who may switch; elsewhere they skip. The child's work
// uses plain system calls and buffers made before the fork, as a forked child of a threaded process
// must.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace tavorin::test {

inline constexpr uid_t other_uid = 65534;

// A TCP connection to 127.0.0.1:port with plain system calls (fit for a forked child); -1 when refused.
// `made`: a socket made earlier and connected now, for a process that may be short of descriptors by then.
int connect_loopback(std::uint16_t port, int made = -1);

// One byte from one process to the other, through a pipe both hold.
class Signal {
  public:
    Signal();
    ~Signal();
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    void post() const;
    // False at the limit, or at once when no process holds the writing end any more.
    bool wait(std::chrono::milliseconds limit) const;
    void close_writer();

  private:
    int fds_[2] = {-1, -1};
};

class ChildProcess {
  public:
    // Forks; the child takes uid and gid 65534 when as_other_user, raises its descriptor limit to the
    // hard one, runs body and exits with its result. None when the switch is not permitted here.
    static std::optional<ChildProcess> run(bool as_other_user, const std::function<int()>& body);
    ~ChildProcess();  // kills and reaps a child still running
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;

    // The exit code, once the child ended within the limit.
    std::optional<int> wait(std::chrono::milliseconds limit);

  private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_;
};

}  // namespace tavorin::test
