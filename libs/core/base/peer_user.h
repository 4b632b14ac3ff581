#pragma once
// The local user at the far end of a loopback TCP connection. The kernel is asked for that one socket
// by its exact address pair (socket diagnostics over netlink), so each accepted connection costs one
// small query, however many others are open.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavorin::peer {

// A socket to the kernel's diagnostics kept open from the start: a server that has used up its
// descriptors still tells its own user's connections from others' instead of refusing them all. One
// thread at a time.
class UserCheck {
  public:
    UserCheck();
    ~UserCheck();
    UserCheck(const UserCheck&) = delete;
    UserCheck& operator=(const UserCheck&) = delete;

    // The uid owning the socket at the other end of the connected TCP socket fd; none when the kernel
    // knows no such socket or no process holds it any more.
    [[nodiscard]] std::optional<uid_t> uid_of(int fd);
    // Whether the far end belongs to this process's user; false when that cannot be told.
    [[nodiscard]] bool is_own_user(int fd);
    // The uid of the server at the far end of a connection this process made: the process that
    // accepted it or, while it still waits in its listener's queue, the listener's owner where the
    // kernel tells it (kernels that do not report root there: none until it is accepted).
    [[nodiscard]] std::optional<uid_t> server_uid_of(int fd);

  private:
    struct FarEnd {
        uid_t uid;
        unsigned inode;
        unsigned state;
    };
    [[nodiscard]] std::optional<FarEnd> far_end(int fd);
    int netlink_;
    std::uint32_t sequence_ = 0;
};

// Connections refused as another user's, counted so that a flood of them never fills the log: the
// first is logged at once, then at most one line each interval with the count since the last one, and
// the rest when the count ends with its listener. One thread at a time.
class RefusalCount {
  public:
    // Lines are "{what}: connections of another user refused: {count}", at Info under target.
    RefusalCount(std::string_view target, std::string_view what, std::chrono::milliseconds interval);
    ~RefusalCount();
    RefusalCount(const RefusalCount&) = delete;
    RefusalCount& operator=(const RefusalCount&) = delete;

    void add();

  private:
    void write();
    std::string target_;
    std::string what_;
    std::chrono::milliseconds interval_;
    std::uint64_t count_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_line_;
};

// The same, each with a socket of its own for the one query.
[[nodiscard]] std::optional<uid_t> uid_of(int fd);
[[nodiscard]] bool is_own_user(int fd);

}  // namespace tavorin::peer
