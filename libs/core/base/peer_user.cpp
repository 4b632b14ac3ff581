#include "core/base/peer_user.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "core/base/log.h"

namespace tavorin::peer {
namespace {

int open_netlink() {
    return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

void name_socket(inet_diag_req_v2& request, in_port_t their_port, const void* their_address,
                 in_port_t my_port, const void* my_address, std::size_t size) {
    request.id.idiag_sport = their_port;
    request.id.idiag_dport = my_port;
    std::memcpy(request.id.idiag_src, their_address, size);
    std::memcpy(request.id.idiag_dst, my_address, size);
}

// The far end's socket as the kernel names it: its own address and port first, ours second.
bool far_end_id(int fd, inet_diag_req_v2& request) {
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t local_length = sizeof local;
    socklen_t remote_length = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_length) != 0 ||
        local.ss_family != remote.ss_family) {
        return false;
    }
    request.sdiag_family = static_cast<std::uint8_t>(local.ss_family);
    if (local.ss_family == AF_INET) {
        const auto& mine = reinterpret_cast<const sockaddr_in&>(local);
        const auto& theirs = reinterpret_cast<const sockaddr_in&>(remote);
        name_socket(request, theirs.sin_port, &theirs.sin_addr, mine.sin_port, &mine.sin_addr,
                    sizeof mine.sin_addr);
        return true;
    }
    if (local.ss_family == AF_INET6) {
        const auto& mine = reinterpret_cast<const sockaddr_in6&>(local);
        const auto& theirs = reinterpret_cast<const sockaddr_in6&>(remote);
        name_socket(request, theirs.sin6_port, &theirs.sin6_addr, mine.sin6_port, &mine.sin6_addr,
                    sizeof mine.sin6_addr);
        return true;
    }
    return false;
}

}  // namespace

UserCheck::UserCheck() : netlink_(open_netlink()) {}

UserCheck::~UserCheck() {
    if (netlink_ >= 0) {
        ::close(netlink_);
    }
}

std::optional<UserCheck::FarEnd> UserCheck::far_end(int fd) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } message{};
    if (!far_end_id(fd, message.body)) {
        return std::nullopt;
    }
    if (netlink_ < 0 && (netlink_ = open_netlink()) < 0) {
        return std::nullopt;
    }
    message.body.sdiag_protocol = IPPROTO_TCP;
    message.body.idiag_states = ~0U;
    message.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
    message.header.nlmsg_seq = ++sequence_;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
        return std::nullopt;
    }
    // The kernel answers within the send: the reply is queued already, so nothing here waits. An
    // earlier query's answer still queued is another socket's and is passed over.
    alignas(nlmsghdr) char reply[8192];
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    ssize_t length = 0;
    do {
        length = ::recv(netlink_, reply, sizeof reply, MSG_DONTWAIT);
    } while (length >= static_cast<ssize_t>(NLMSG_HDRLEN) && header->nlmsg_seq != sequence_);
    // One socket asked for, one message back: its record, or an error when there is no such socket.
    if (length < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) ||
        header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)) ||
        header->nlmsg_len > static_cast<std::size_t>(length)) {
        return std::nullopt;
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    return FarEnd{found->idiag_uid, found->idiag_inode, found->idiag_state};
}

std::optional<uid_t> UserCheck::uid_of(int fd) {
    auto found = far_end(fd);
    // A socket no process holds (closed, in TIME_WAIT) is reported as root's: it is nobody's.
    if (!found || found->inode == 0) {
        return std::nullopt;
    }
    return found->uid;
}

std::optional<uid_t> UserCheck::server_uid_of(int fd) {
    auto found = far_end(fd);
    if (!found) {
        return std::nullopt;
    }
    if (found->inode != 0) {
        return found->uid;
    }
    // Not accepted yet: an established connection in the queue carries its listener's owner, but
    // root there may only be a kernel that does not tell it (and a half-open one is always root's).
    if (found->state == TCP_ESTABLISHED && found->uid != 0) {
        return found->uid;
    }
    return std::nullopt;
}

bool UserCheck::is_own_user(int fd) {
    auto uid = uid_of(fd);
    return uid && *uid == ::getuid();
}

RefusalCount::RefusalCount(std::string_view target, std::string_view what, std::chrono::milliseconds interval)
    : target_(target), what_(what), interval_(interval) {}

RefusalCount::~RefusalCount() {
    if (count_ > 0) {
        write();
    }
}

void RefusalCount::add() {
    ++count_;
    if (!last_line_ || std::chrono::steady_clock::now() - *last_line_ >= interval_) {
        write();
    }
}

void RefusalCount::write() {
    log::info(target_, "{}: connections of another user refused: {}", what_, count_);
    count_ = 0;
    last_line_ = std::chrono::steady_clock::now();
}

std::optional<uid_t> uid_of(int fd) {
    return UserCheck().uid_of(fd);
}

bool is_own_user(int fd) {
    return UserCheck().is_own_user(fd);
}

}  // namespace tavorin::peer
