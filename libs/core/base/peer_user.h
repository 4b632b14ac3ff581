#pragma once
// The local user at the far end of a loopback TCP connection. The kernel is asked for that one socket
// by its exact address pair (socket diagnostics over netlink), so each accepted connection costs one
// small query, however many others are open.
#include <sys/types.h>

#include <optional>

namespace tavorin::peer {

// The uid owning the socket at the other end of the connected TCP socket fd; none when the kernel
// knows no such socket or no process holds it any more.
std::optional<uid_t> uid_of(int fd);

// Whether the far end belongs to this process's user; false when that cannot be told.
bool is_own_user(int fd);

}  // namespace tavorin::peer
