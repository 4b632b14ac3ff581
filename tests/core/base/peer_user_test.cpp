/*
 * Checks which user is found behind the other end of a loopback TCP connection, and how refused
 * connections are logged. Listener supplies a port and the accepted sockets, connect_loopback the
 * client side. Where a second user is needed, one end lives in a child process running as
 * other_uid, and the test is skipped if there is no such child. Signals posted by the parent
 * decide when the child moves on, so its sockets stay open while they are examined; its exit code
 * then tells whether its own calls worked.
 */
#include "core/base/peer_user.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/other_user.h"

using namespace tavorin;
using namespace std::chrono_literals;

namespace {

// A loopback listener and the connections accepted on it.
class Listener {
  public:
    // Binds port 0 on the loopback address, so the kernel picks a free port, and reads the choice
    // back. If a step fails, port_ stays 0, which tests can check before they connect.
    Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd_, 8) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~Listener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    // Blocks until a connection is queued. The caller owns the returned descriptor and must close
    // it; a negative value means failure.
    int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

  private:
    int fd_;
    std::uint16_t port_ = 0;
};

}  // namespace

TEST(PeerUser, TheFarEndOfALoopbackConnectionIsItsOwnersUser) {
    Listener listener;
    ASSERT_NE(listener.port(), 0);
    int client = test::connect_loopback(listener.port());
    ASSERT_GE(client, 0);
    int accepted = listener.accept();
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(peer::uid_of(accepted), ::getuid());
    EXPECT_EQ(peer::uid_of(client), ::getuid()) << "from either end";
    EXPECT_TRUE(peer::is_own_user(accepted));

    // Once the far end is closed no process holds its socket: nobody's, never root's.
    ::close(client);
    // The close may take a moment to show at this end, so the answer is polled for up to 2 s.
    EXPECT_TRUE(test::eventually([&] { return !peer::uid_of(accepted).has_value(); }, 2s));
    EXPECT_FALSE(peer::is_own_user(accepted));
    ::close(accepted);

    // A bad descriptor and a socket without a peer both give no uid.
    EXPECT_FALSE(peer::uid_of(-1).has_value());
    int unconnected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_FALSE(peer::uid_of(unconnected).has_value());
    ::close(unconnected);
}

TEST(PeerUser, AnotherUsersConnectionIsTheirs) {
    Listener listener;
    ASSERT_NE(listener.port(), 0);
    test::Signal done;
    std::uint16_t port = listener.port();
    auto child = test::ChildProcess::run(true, [&] {
        // The child keeps fd open while it waits, since a uid is found only while a process holds
        // that socket. The 10 s limit ends the child if the parent leaves the test early.
        int fd = test::connect_loopback(port);
        (void)done.wait(std::chrono::seconds(10));
        return fd >= 0 ? 0 : 1;
    });
    if (!child) {
        GTEST_SKIP() << "no switch to uid " << test::other_uid << " here (the tests need root for it)";
    }
    int accepted = listener.accept();
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(peer::uid_of(accepted), test::other_uid);
    EXPECT_FALSE(peer::is_own_user(accepted));

    // One kept check asked in turn about both users' connections: each answer is its own socket's.
    int mine = test::connect_loopback(port);
    int mine_accepted = listener.accept();
    ASSERT_GE(mine_accepted, 0);
    peer::UserCheck check;
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(check.uid_of(accepted), test::other_uid);
        EXPECT_EQ(check.uid_of(mine_accepted), ::getuid());
    }
    ::close(mine);
    ::close(mine_accepted);
    // Post before waiting: without it the child could stay for 10 s, longer than the 5 s granted
    // below.
    done.post();
    EXPECT_EQ(child->wait(5s), 0);
    ::close(accepted);
}

// A flood of refusals makes a line at the first, at most one each interval, and one with the rest
// when the count ends.
TEST(PeerUser, RefusalsAreCountedIntoFewLines) {
    test::LogCapture logs;
    constexpr auto interval = 200ms;
    {
        peer::RefusalCount refused("t", "listener", interval);
        auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < 5; ++i) {
            refused.add();
        }
        // At 250 ms the first interval is over. Of the five calls above, the first was logged at
        // once as 1; the other four join the next add, so the second line says 5. The last two
        // adds are left for the line written when the scope ends.
        std::this_thread::sleep_until(started + interval * 5 / 4);
        refused.add();
        refused.add();
        refused.add();
        // Beyond 400 ms the calls could fall into other intervals and the counts below would
        // differ.
        ASSERT_LT(std::chrono::steady_clock::now() - started, 2 * interval) << "a slow machine: no verdict";
    }
    ASSERT_EQ(logs.lines().size(), 3u) << logs.all();
    EXPECT_TRUE(logs.lines()[0].ends_with("[t][INFO] listener: connections of another user refused: 1"));
    EXPECT_TRUE(logs.lines()[1].ends_with("[t][INFO] listener: connections of another user refused: 5"));
    EXPECT_TRUE(logs.lines()[2].ends_with("[t][INFO] listener: connections of another user refused: 2"));
}

// The side that connected learns whose the server is before the server has accepted: the connection
// waiting in the queue carries its listener's owner (kernels that do not tell it give none then).
TEST(PeerUser, TheServerOfAConnectionIsItsListenersUserBeforeAndAfterTheAccept) {
    // Carries the port number from the child, which must own the listener, to the parent.
    int port_pipe[2];
    ASSERT_EQ(::pipe2(port_pipe, O_CLOEXEC), 0);
    test::Signal accept_now;
    test::Signal done;
    auto other_user = [&]() {
        Listener listener;
        std::uint16_t port = listener.port();
        (void)::write(port_pipe[1], &port, sizeof port);
        // Exit code 1 means the signal to accept did not come in time, 2 that the accept failed.
        if (!accept_now.wait(std::chrono::seconds(10))) {
            return 1;
        }
        int accepted = listener.accept();
        (void)done.wait(std::chrono::seconds(10));
        return accepted >= 0 ? 0 : 2;
    };
    // The parent's write end is closed right after this, so that the read below returns 0 instead
    // of blocking if the child ends without sending a port.
    auto child = test::ChildProcess::run(true, other_user);
    ::close(port_pipe[1]);
    if (!child) {
        ::close(port_pipe[0]);
        GTEST_SKIP() << "no switch to uid " << test::other_uid << " here (the tests need root for it)";
    }
    std::uint16_t port = 0;
    bool told = ::read(port_pipe[0], &port, sizeof port) == sizeof port;
    ::close(port_pipe[0]);
    ASSERT_TRUE(told);
    // This connects although nobody has called accept: the kernel completes the handshake and
    // queues the connection.
    int client = test::connect_loopback(port);
    ASSERT_GE(client, 0);
    peer::UserCheck check;
    auto queued = check.server_uid_of(client);
    EXPECT_TRUE(!queued || *queued == test::other_uid) << "never another user than the listener's";
    EXPECT_FALSE(check.uid_of(client).has_value()) << "no process holds the far end yet";
    accept_now.post();
    // The child accepts some time after the post, so this too is polled.
    EXPECT_TRUE(test::eventually([&] { return check.uid_of(client) == test::other_uid; }, 5s));
    EXPECT_EQ(check.server_uid_of(client), test::other_uid);
    done.post();
    EXPECT_EQ(child->wait(5s), 0);
    ::close(client);
}
