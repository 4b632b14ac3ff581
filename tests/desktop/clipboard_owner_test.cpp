// The clipboard thread when the X server takes the connection but never answers it.
#include "desktop/linux/clipboard_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "support/temp_home.h"

using namespace tavorin;
using namespace std::chrono_literals;

TEST(ClipboardOwner, ServerThatNeverAnswersGivesNoOwnerWithoutHanging) {
    test::TempHome home;  // Xlib looks for its authority file there
    test::ScopedEnv authority("XAUTHORITY", std::nullopt);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);  // connections are taken, never read
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    int port = ntohs(address.sin_port);
    if (port < 6000) {
        close(listener);
        GTEST_SKIP() << "port " << port << " names no display";
    }
    test::ScopedEnv display("DISPLAY", "127.0.0.1:" + std::to_string(port - 6000));

    x11::ClipboardTiming timing;
    timing.start = 100ms;
    auto answer = std::make_shared<std::promise<bool>>();
    auto answered = answer->get_future();
    std::thread([answer, timing] {
        answer->set_value(x11::ClipboardOwner::instance(timing) == nullptr);
    }).detach();
    bool returned = answered.wait_for(20s) == std::future_status::ready;
    close(listener);  // the thread still in the connection fails now and ends
    ASSERT_TRUE(returned) << "instance() waits on the thread that could not start";
    EXPECT_TRUE(answered.get());
}
