// tavorin-web-host end to end: the real program between a fake browser and a loopback agent.
#include "web-bridge/host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "core/storage/files.h"
#include "peers/fake_browser.h"
#include "support/other_user.h"
#include "support/temp_home.h"
#include "support/write_keys.h"
#include "web-bridge/bridge_file.h"
#include "web-bridge/server.h"

namespace tavorin::host {
namespace {

using namespace std::chrono_literals;
using json::Json;
using test::FakeBrowser;
using test::PeerChannel;

// Short pauses, but limits generous enough for a loaded machine: only the cases that must run out wait
// for one.
const Timing fast_timing{.first_message = 600ms,
                         .probe = 1000ms,
                         .connect_wait = 10000ms,
                         .retry_pause = 20ms,
                         .hello_reply = 4000ms};
const std::string fast = fmt::format(
    R"(TAVORIN_WEB_HOST_TIMING={{"firstMessageMs":{},"connectWaitMs":{},"retryPauseMs":{},"probeMs":{},"helloReplyMs":{}}})",
    fast_timing.first_message.count(), fast_timing.connect_wait.count(), fast_timing.retry_pause.count(),
    fast_timing.probe.count(), fast_timing.hello_reply.count());

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::filesystem::path host_program() {
    return test::bin_dir() / "tavorin-web-host";
}

std::string frame(std::string_view payload) {
    return PeerChannel::header(static_cast<std::uint32_t>(payload.size()), PeerChannel::Order::Native) +
           std::string(payload);
}

// An agent that speaks the loopback protocol by hand: it listens, publishes the bridge file and
// lets the test answer the hello as it likes.
class FakeAgent {
  public:
    // A receive buffer of that size (bytes) for every connection, so a test can fill it quickly.
    explicit FakeAgent(std::optional<int> receive_buffer = std::nullopt) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer) {
            ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof *receive_buffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 8), 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~FakeAgent() { ::close(listener_); }
    void publish() const {
        auto path = *bridge::server::bridge_file_path();
        ASSERT_TRUE(bridge::server::write_bridge_file(path, {port, token}).has_value());
    }
    std::unique_ptr<PeerChannel> accept(std::chrono::milliseconds limit = 10s) const {
        pollfd entry{listener_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(limit.count())) != 1) {
            return nullptr;
        }
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        accepted_ = fd;
        return fd < 0 ? nullptr : std::make_unique<PeerChannel>(fd, fd, PeerChannel::Order::Little);
    }
    // Waits until the bytes waiting unread on the last connection stop growing for `stall`.
    void wait_until_full(std::chrono::milliseconds stall) const {
        int queued = -1;
        int now = 0;
        while (::ioctl(accepted_, FIONREAD, &now) == 0 && now != queued) {
            queued = now;
            std::this_thread::sleep_for(stall);
        }
    }
    // Accepts the host, checks its hello and answers with the given reply.
    std::unique_ptr<PeerChannel> link(std::string_view reply = R"({"ok":true,"op":"hello"})") const {
        auto channel = accept();
        if (!channel) {
            return nullptr;
        }
        auto hello = channel->read();
        EXPECT_EQ(hello, json::compact(Json{{"op", "hello"}, {"token", token}}));
        channel->write(reply);
        return channel;
    }

    std::uint16_t port = 0;
    std::string token = std::string(64, 'c');

  private:
    int listener_ = -1;
    mutable int accepted_ = -1;  // owned by the channel accept returned
};

struct Ending {
    int code;
    std::string error_output;
};

Ending ending(FakeBrowser& browser) {
    auto code = browser.wait_exit(15s);
    EXPECT_TRUE(code.has_value()) << "the host did not end";
    return {code.value_or(-1), browser.error_output()};
}

// The real host linked to a fake agent, its "linked" message read.
struct LinkedHost {
    FakeAgent agent;
    FakeBrowser browser{(agent.publish(), host_program()), {fast}};
    std::unique_ptr<PeerChannel> link = agent.link();
    LinkedHost() { EXPECT_EQ(browser.channel().read(), R"({"op":"linked"})"); }
};

class HostTest : public ::testing::Test {
  protected:
    test::TempHome home;
};

TEST_F(HostTest, LinksTheBrowserToTheBridgeServerAndRelaysOperationsAndEvents) {
    bridge::Timing timing;
    timing.write_timeout = 2s;
    timing.operations.page_url = timing.operations.caret_context = 2s;
    auto server = bridge::BridgeServer::listen(*bridge::server::bridge_file_path(), timing).value();
    std::mutex mutex;
    std::vector<Json> events;
    server->set_event_handler([&](Json event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    });
    FakeBrowser browser(host_program(), {fast});
    EXPECT_EQ(browser.channel().read(), R"({"op":"linked"})");
    test::Page page;
    page.fields = {{"m", "Motif"}};
    page.blocks = {"Motif"};
    test::FakeExtension extension(browser.channel(), page);
    ASSERT_TRUE(eventually([&] { return server->is_connected(); }));

    EXPECT_EQ(server->page_url().value(), "https://practice.example/patient/7");
    EXPECT_EQ(server->caret_context(2000, 600).value(),
              (bridge::BrowserCaret{"Texte avant", "", "texte après"}));
    EXPECT_EQ(server->write_sections(tavorin::test::write_key(), {{"Motif", "Douleurs"}}),
              (std::vector<bridge::SectionWrite>{{"Motif", std::nullopt, false, true}}));
    EXPECT_EQ(extension.requests()[0], R"({"id":"1","op":"pageUrl"})");

    extension.send_event(Json{{"event", "examChanged"}, {"examKey", "k"}});
    ASSERT_TRUE(server->page_url().has_value());
    std::lock_guard lock(mutex);
    EXPECT_EQ(events, (std::vector<Json>{Json{{"event", "examChanged"}, {"examKey", "k"}}}));
}

// Another account floods the agent's bridge with connections: the agent refuses each at accept, so
// the real host still links well within its wait.
TEST_F(HostTest, TheHostLinksWhileAnotherUserFloodsTheBridge) {
    // The hello deadline runs from the accept: a host whose hello came later is never linked.
    const bridge::Timing server_timing;
    auto server = bridge::BridgeServer::listen(*bridge::server::bridge_file_path(), server_timing).value();
    std::uint16_t port = server->port();
    test::Signal flooded;
    test::Signal done;
    auto child = test::ChildProcess::run(true, [&] {
        for (int i = 0; i < 2500; ++i) {
            if (test::connect_loopback(port) < 0) {
                return 1;
            }
        }
        flooded.post();
        while (!done.wait(std::chrono::milliseconds(0))) {
            int fd = test::connect_loopback(port);
            if (fd >= 0) {
                ::close(fd);
            }
        }
        return 0;
    });
    if (!child) {
        GTEST_SKIP() << "no switch to uid " << test::other_uid << " here (the tests need root for it)";
    }
    ASSERT_TRUE(flooded.wait(30s));
    auto start = std::chrono::steady_clock::now();
    FakeBrowser browser(host_program(), {fast});
    EXPECT_EQ(browser.channel().read(), R"({"op":"linked"})");
    test::FakeExtension extension(browser.channel());
    // From the host's start its own waits bound the link: a first message, the agent, the hello reply.
    const auto host_bound = fast_timing.first_message + fast_timing.connect_wait + fast_timing.hello_reply;
    bool linked = eventually([&] { return server->is_connected(); }, host_bound);
    auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    done.post();
    ASSERT_TRUE(linked) << "not linked within the host's own waits (" << took.count() << " ms)";
    EXPECT_TRUE(server->page_url().has_value());
    std::printf("real host linked in %lld ms during another user's flood\n",
                static_cast<long long>(took.count()));
    EXPECT_EQ(child->wait(10s), 0);
}

TEST_F(HostTest, FramesSentWhileConnectingArriveInOrderAfterTheFirstMessage) {
    FakeAgent agent;
    FakeBrowser browser(host_program(), {fast});
    // Not JSON: relay mode, and these exact bytes go first; a late "launch" is an ordinary frame.
    ASSERT_TRUE(browser.channel().write("not json"));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(browser.channel().write(R"({"op":"launch"})"));
    ASSERT_TRUE(browser.channel().write(R"({"op": 5})"));
    ASSERT_TRUE(browser.channel().write(R"({"event":"x"})"));
    std::this_thread::sleep_for(200ms);  // the agent starts late: its bridge file appears now
    agent.publish();
    auto link = agent.link();
    ASSERT_TRUE(link);
    EXPECT_EQ(browser.channel().read(), R"({"op":"linked"})");
    EXPECT_EQ(link->read(), "not json");
    EXPECT_EQ(link->read(), R"({"op":"launch"})");
    EXPECT_EQ(link->read(), R"({"op": 5})");
    EXPECT_EQ(link->read(), R"({"event":"x"})");
    // Agent frames reach the browser unchanged.
    ASSERT_TRUE(link->write(R"({"id":"1", "op" :"ping"})"));
    EXPECT_EQ(browser.channel().read(), R"({"id":"1", "op" :"ping"})");
}

// Read by the depth-limited reader: nested deeper than any reader takes, it is no launch request but
// a frame like any other, relayed unchanged.
TEST_F(HostTest, FirstMessageNestedTooDeepIsRelayedAsItIs) {
    FakeAgent agent;
    agent.publish();
    FakeBrowser browser(host_program(), {fast});
    std::string deep = R"({"op":"launch","pad":)" + std::string(json::max_nesting + 1, '[') +
                       std::string(json::max_nesting + 1, ']') + "}";
    ASSERT_TRUE(browser.channel().write(deep));
    auto link = agent.link();
    ASSERT_TRUE(link);
    EXPECT_EQ(browser.channel().read(), R"({"op":"linked"})");
    EXPECT_EQ(link->read(), deep);
}

TEST_F(HostTest, RewrittenBridgeFileIsReadAtTheNextAttempt) {
    FakeAgent stale;
    std::uint16_t stale_port = stale.port;
    { FakeAgent gone; }  // a port on which nobody listens any more
    auto path = *bridge::server::bridge_file_path();
    ASSERT_TRUE(bridge::server::write_bridge_file(path, {stale_port, "old"}).has_value());
    std::ofstream(path, std::ios::trunc) << "{\"port\": 1";  // the agent is rewriting it
    FakeBrowser browser(host_program(), {fast});
    std::this_thread::sleep_for(150ms);
    FakeAgent agent;
    agent.publish();
    ASSERT_TRUE(agent.link());
    EXPECT_EQ(browser.channel().read(), R"({"op":"linked"})");
}

TEST_F(HostTest, LargestBrowserFrameIsRelayedUnchanged) {
    FakeAgent agent;
    agent.publish();
    FakeBrowser browser(host_program(), {fast});
    auto link = agent.link();
    ASSERT_TRUE(link);
    std::string big = "\"" + std::string(16777216 - 2, 'b') + "\"";
    std::jthread writer([&] { browser.channel().write(big); });
    EXPECT_EQ(link->read(), big);
}

TEST_F(HostTest, LargeAndSmallFramesKeepTheirBytesAndOrderBothWays) {
    LinkedHost linked;
    ASSERT_TRUE(linked.link);
    auto& browser = linked.browser;
    auto& link = linked.link;
    // Sizes on both sides of the host's read buffer, so both ways of reading are used.
    std::vector<std::string> frames;
    for (std::size_t size : {1u, 65535u, 65536u, 65537u, 1048576u, 3u, 300001u, 2u}) {
        std::string payload(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            payload[i] = static_cast<char>('a' + (i * 7 + size) % 26);
        }
        frames.push_back(std::move(payload));
    }
    std::jthread browser_writer([&] {
        for (const auto& payload : frames) {
            browser.channel().write(payload);
        }
    });
    std::jthread agent_writer([&] {
        for (const auto& payload : frames) {
            link->write(payload);
        }
    });
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(frames[i].size());
        EXPECT_EQ(link->read(), frames[i]);
        EXPECT_EQ(browser.channel().read(), frames[i]);
    }
}

// An agent that answered the hello and then takes nothing more: the host's sends to it stall.
TEST_F(HostTest, AgentThatStopsReadingNeverHoldsTheHost) {
    struct Case {
        std::string_view name;
        bool kept;                      // the frames came while the host was still connecting
        bool hang_up;                   // the browser closes its end; else the host's write limit must end it
        std::size_t frame = 64 * 1024;  // the frames the browser writes once linked
    };
    const Case cases[] = {
        {"browser closes its input while a frame waits", false, true},
        {"browser closes its input while kept frames wait", true, true},
        {"write limit passes while a frame waits", false, false},
        {"write limit passes while kept frames wait", true, false},
        // Longer than the host's read buffer: these go out on the host's sending thread.
        {"browser closes its input while a large frame waits", false, true, 300000},
        {"write limit passes while a large frame waits", false, false, 300000},
    };
    const std::string big(1024 * 1024, 'k');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(*bridge::server::bridge_file_path());
        FakeAgent agent(64 * 1024);
        // Only the case under test can end the host within the limit below.
        std::string limit = c.hang_up ? "60000" : "300";
        FakeBrowser browser(
            host_program(),
            {fmt::format(R"(TAVORIN_WEB_HOST_TIMING={{"firstMessageMs":20,"connectWaitMs":10000,)"
                         R"("retryPauseMs":20,"helloReplyMs":4000,"agentWriteMs":{}}})",
                         limit)});
        if (c.kept) {
            // Far more than the two socket buffers hold: the host keeps it all until linked.
            for (int i = 0; i < 24; ++i) {
                ASSERT_TRUE(browser.channel().write(big));
            }
        }
        agent.publish();
        auto link = agent.link();
        ASSERT_TRUE(link);
        EXPECT_EQ(browser.channel().read(), R"({"op":"linked"})");
        if (!c.kept) {
            EXPECT_GT(browser.fill_input(std::string(c.frame, 'f'), 300ms), 0u);
        } else if (c.hang_up) {
            // Reaches the reader only once the kept frames stall: it must wait behind them.
            agent.wait_until_full(300ms);
            ASSERT_TRUE(browser.channel().write(R"({"event":"late"})"));
        }
        if (c.hang_up) {
            EXPECT_FALSE(browser.wait_exit(0ms).has_value()) << "ended before the browser closed";
            browser.channel().hang_up();
        }
        auto code = browser.wait_exit(2s);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(browser.error_output(), "");
    }
}

// Letters that repeat every `period` bytes, so that a shifted or lost byte shows.
std::string patterned(std::size_t size, std::size_t period) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>('a' + i % period);
    }
    return bytes;
}

// The bytes waiting in the host's standard input, seen through its descriptor.
std::optional<int> waiting_input(pid_t host) {
    int fd = ::open(fmt::format("/proc/{}/fd/0", host).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    int waiting = 0;
    bool known = ::ioctl(fd, FIONREAD, &waiting) == 0;
    ::close(fd);
    return known ? std::optional<int>(waiting) : std::nullopt;
}

// A large frame that the browser writes in small pieces, each taken by the host before the next
// comes, is still relayed whole and unchanged, with the frames around it.
TEST_F(HostTest, LargeFrameWrittenInSmallPiecesArrivesWhole) {
    LinkedHost linked;
    ASSERT_TRUE(linked.link);
    auto& browser = linked.browser;
    auto& link = linked.link;
    std::string payload = patterned(300000, 19);
    ASSERT_TRUE(browser.channel().write("before"));
    std::string bytes =
        PeerChannel::header(static_cast<std::uint32_t>(payload.size()), PeerChannel::Order::Native) + payload;
    for (std::size_t at = 0; at < bytes.size(); at += 500) {
        ASSERT_TRUE(browser.channel().write_raw(std::string_view(bytes).substr(at, 500)));
        ASSERT_TRUE(eventually([&] { return waiting_input(browser.pid()).value_or(-1) == 0; }));
    }
    ASSERT_TRUE(browser.channel().write("after"));
    EXPECT_EQ(link->read(), "before");
    ASSERT_TRUE(link->readable_within(10s)) << "the large frame never came";
    EXPECT_EQ(link->read(), payload);
    EXPECT_EQ(link->read(), "after");
}

TEST_F(HostTest, AgentThatPausesWithinTheLimitGetsEveryFrameWhole) {
    FakeAgent agent(64 * 1024);
    agent.publish();
    FakeBrowser browser(host_program(), {fast});
    auto link = agent.link();
    ASSERT_TRUE(link);
    EXPECT_EQ(browser.channel().read(), R"({"op":"linked"})");
    std::string payload = patterned(100000, 23);
    // The agent reads nothing until the browser can write no more; the last frame may be cut short.
    std::size_t written = browser.fill_input(payload, 300ms);
    std::size_t whole = written / (payload.size() + 4);
    ASSERT_GT(whole, 2u);
    for (std::size_t i = 0; i < whole; ++i) {
        auto got = link->read();
        ASSERT_TRUE(got);
        ASSERT_EQ(*got, payload) << "frame " << i;
    }
    EXPECT_FALSE(browser.wait_exit(0ms).has_value());
}

TEST_F(HostTest, ExitCodesAndMessages) {
    using Link = std::unique_ptr<PeerChannel>;  // the agent's end, kept open until the host has ended
    struct Case {
        std::string_view name;
        std::function<Link(FakeBrowser&, FakeAgent&)> act;
        int code;
        std::string error_output;
    };
    const Case cases[] = {
        {"browser closes its input",
         [](FakeBrowser& b, FakeAgent&) {
             b.channel().hang_up();
             return Link();
         },
         0, ""},
        {"browser frame of length zero",
         [](FakeBrowser& b, FakeAgent&) {
             b.channel().write_raw(frame(""));
             return Link();
         },
         0, ""},
        {"browser frame above 16 MiB",
         [](FakeBrowser& b, FakeAgent&) {
             b.channel().write_raw(PeerChannel::header(16777217, PeerChannel::Order::Native));
             return Link();
         },
         0, ""},
        {"agent refuses the hello",
         [](FakeBrowser&, FakeAgent& a) {
             a.publish();
             return a.link(R"({"op":"hello","ok":false})");
         },
         1, "tavorin-web-host: agent refused the connection\n"},
        {"agent closes while linked",
         [](FakeBrowser& b, FakeAgent& a) {
             a.publish();
             auto link = a.link();
             b.channel().read();
             link->hang_up();
             return link;
         },
         1, "tavorin-web-host: unexpected end of stream\n"},
        {"agent sends a frame of length zero",
         [](FakeBrowser& b, FakeAgent& a) {
             a.publish();
             auto link = a.link(R"({"ok":true})");
             EXPECT_EQ(b.channel().read(), R"({"op":"linked"})");
             link->write_raw(std::string(4, '\0'));
             return link;
         },
         1, "tavorin-web-host: bad frame length\n"},
        {"agent never answers the hello",
         [](FakeBrowser&, FakeAgent& a) {
             a.publish();
             return a.accept();
         },
         1, "tavorin-web-host: timed out\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(*bridge::server::bridge_file_path());
        FakeAgent agent;
        FakeBrowser browser(host_program(), {fast});
        Link link = c.act(browser, agent);
        auto end = ending(browser);
        EXPECT_EQ(end.code, c.code);
        EXPECT_EQ(end.error_output, c.error_output);
    }
}

// An agent whose room for hellos was full closes the host's connection unread: the host tries again
// within its wait and links.
TEST_F(HostTest, AConnectionClosedBeforeTheHelloIsTriedAgain) {
    FakeAgent agent;
    agent.publish();
    FakeBrowser browser(host_program(), {fast});
    {
        auto unread = agent.accept();
        ASSERT_TRUE(unread);
        unread->hang_up();
    }
    auto link = agent.link();
    ASSERT_TRUE(link) << browser.error_output();
    EXPECT_EQ(browser.channel().read(), R"({"op":"linked"})") << browser.error_output();
}

// Waits as long as the variable's integers go: added to the clock they overflowed it, undefined
// behaviour that ended the sanitized host.
TEST_F(HostTest, WaitsBeyondADayAreTakenAsADay) {
    const std::string timing =
        R"({"firstMessageMs":20,"connectWaitMs":18446744073709551615,"connectAttemptMs":9300000000000,)"
        R"("helloReplyMs":9223372036854775807,"agentWriteMs":86400001,"retryPauseMs":86400000})";
    {
        test::ScopedEnv variable("TAVORIN_WEB_HOST_TIMING", timing);
        Timing read = timing_from_environment();
        EXPECT_EQ(read.first_message, 20ms);
        EXPECT_EQ(read.probe, Timing{}.probe);
        for (auto wait : {read.connect_wait, read.connect_attempt, read.hello_reply, read.agent_write}) {
            EXPECT_EQ(wait, max_wait);
        }
        EXPECT_EQ(read.retry_pause, max_wait);
    }
    FakeAgent agent;
    agent.publish();
    FakeBrowser browser(host_program(), {"TAVORIN_WEB_HOST_TIMING=" + timing});
    auto link = agent.link();
    ASSERT_TRUE(link);
    EXPECT_EQ(browser.channel().read(), R"({"op":"linked"})");
    ASSERT_TRUE(browser.channel().write(R"({"op":"ping"})"));
    EXPECT_EQ(link->read(), R"({"op":"ping"})");
    EXPECT_FALSE(browser.wait_exit(0ms).has_value());
}

TEST_F(HostTest, NoAgentWithinTheWaitIsNotConnected) {
    FakeBrowser browser(
        host_program(),
        {R"(TAVORIN_WEB_HOST_TIMING={"firstMessageMs":20,"connectWaitMs":200,"retryPauseMs":20})"});
    auto end = ending(browser);
    EXPECT_EQ(end.code, 1);
    EXPECT_EQ(end.error_output, "tavorin-web-host: the browser extension is not connected\n");
}

TEST_F(HostTest, NoConfigFolderEndsAtOnce) {
    test::ScopedEnv no_home("HOME", std::nullopt);
    FakeBrowser browser(host_program(), {fast});
    auto end = ending(browser);
    EXPECT_EQ(end.code, 1);
    EXPECT_EQ(end.error_output, "tavorin-web-host: no config directory\n");
}

// The host copied into a folder of its own, as installed beside the agent.
class LaunchTest : public HostTest {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(host_program(), dir / "tavorin-web-host");
    }
    void stand_in_agent(std::filesystem::perms perms = std::filesystem::perms::owner_all) const {
        std::ofstream(dir / "tavorin-agent") << "#!/bin/sh\n{ echo \"pid=$$\"; echo \"sid=$(cut -d' ' -f6 "
                                                "/proc/$$/stat)\"; ls -l /proc/$$/fd; } > "
                                             << marker << ".tmp\nmv " << marker << ".tmp " << marker << "\n";
        std::filesystem::permissions(dir / "tavorin-agent", perms);
    }
    Json launch(const std::filesystem::path& host) {
        // The request is in the pipe before the host starts: a long first-message wait costs nothing.
        FakeBrowser browser(host, {R"(TAVORIN_WEB_HOST_TIMING={"firstMessageMs":5000,"probeMs":100})"});
        EXPECT_TRUE(browser.channel().write(R"({"op":"launch"})"));
        auto reply = browser.channel().read();
        auto end = ending(browser);
        EXPECT_EQ(end.code, 0);
        error_output = end.error_output;
        return reply ? json::parse_or_null(*reply) : Json();
    }

    std::filesystem::path dir = home.path() / "install";
    std::filesystem::path marker = home.path() / "agent-started";
    std::string error_output;
};

TEST_F(LaunchTest, AgentAlreadyRunningIsNotStartedAgain) {
    FakeAgent agent;
    agent.publish();
    stand_in_agent();
    // Taken at once, as the agent does: the host learns whose the far end is once it is accepted.
    std::unique_ptr<PeerChannel> probe;
    std::jthread accepting([&] { probe = agent.accept(); });
    EXPECT_EQ(launch(dir / "tavorin-web-host"), Json::parse(R"({"launched":false,"ok":true})"));
    EXPECT_EQ(error_output, "");
    accepting.join();
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->read(), std::nullopt);  // closed without a frame
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(LaunchTest, AbsentAgentIsNotLaunchedSilently) {
    EXPECT_EQ(launch(dir / "tavorin-web-host"), Json::parse(R"({"launched":false,"ok":true})"));
    EXPECT_EQ(error_output, "");
}

TEST_F(LaunchTest, AgentThatCannotBeStartedIsReported) {
    stand_in_agent(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(launch(dir / "tavorin-web-host"), Json::parse(R"({"launched":false,"ok":true})"));
    EXPECT_EQ(error_output,
              "tavorin-web-host: agent not launched (" + (dir / "tavorin-agent").string() + ")\n");
}

TEST_F(LaunchTest, StartedThroughALinkTheAgentBesideTheTargetRunsDetached) {
    stand_in_agent();
    auto links = home.path() / "links";
    std::filesystem::create_directories(links);
    std::filesystem::create_symlink(dir / "tavorin-web-host", links / "tavorin-web-host");
    EXPECT_EQ(launch(links / "tavorin-web-host"), Json::parse(R"({"launched":true,"ok":true})"));
    EXPECT_EQ(error_output, "tavorin-web-host: agent launched (" + (dir / "tavorin-agent").string() + ")\n");
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
    std::string report = files::read(marker).value_or("");
    auto line = [&](std::string_view key) {
        auto at = report.find(std::string(key) + "=");
        return report.substr(at + key.size() + 1, report.find('\n', at) - at - key.size() - 1);
    };
    EXPECT_EQ(line("pid"), line("sid"));  // a session of its own
    EXPECT_NE(report.find("0 -> /dev/null"), std::string::npos) << report;
    EXPECT_NE(report.find("2 -> /dev/null"), std::string::npos) << report;
    EXPECT_EQ(report.find("pipe:"), std::string::npos) << report;    // none of the browser's pipes
    EXPECT_EQ(report.find("socket:"), std::string::npos) << report;  // nor any socket
}

// A stale bridge file whose port another user of the machine now listens on: the host asks the kernel
// whose its connection's far end is and sends that listener nothing, not even the token.
TEST_F(HostTest, AnotherUsersListenerOnTheBridgePortGetsNothing) {
    int port_pipe[2];
    ASSERT_EQ(::pipe2(port_pipe, O_CLOEXEC), 0);
    // 0 when the host connected and sent nothing; 1 when a byte came, 2 when no connection came.
    auto other_user = [&]() {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 8) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return 3;
        }
        std::uint16_t port = ntohs(address.sin_port);
        (void)::write(port_pipe[1], &port, sizeof port);
        pollfd incoming{listener, POLLIN, 0};
        if (::poll(&incoming, 1, 10000) != 1) {
            return 2;
        }
        int fd = ::accept(listener, nullptr, nullptr);
        pollfd ready{fd, POLLIN, 0};
        char byte = 0;
        return ::poll(&ready, 1, 5000) == 1 && ::recv(fd, &byte, 1, 0) > 0 ? 1 : 0;
    };
    auto child = test::ChildProcess::run(true, other_user);
    ::close(port_pipe[1]);
    if (!child) {
        ::close(port_pipe[0]);
        GTEST_SKIP() << "no switch to uid " << test::other_uid << " here (the tests need root for it)";
    }
    std::uint16_t port = 0;
    pollfd ready{port_pipe[0], POLLIN, 0};
    bool told = ::poll(&ready, 1, 5000) == 1 && ::read(port_pipe[0], &port, sizeof port) == sizeof port;
    ::close(port_pipe[0]);
    ASSERT_TRUE(told) << "the other user's listener did not start";
    ASSERT_TRUE(
        bridge::server::write_bridge_file(*bridge::server::bridge_file_path(), {port, std::string(64, 'c')})
            .has_value());
    FakeBrowser browser(
        host_program(),
        {R"(TAVORIN_WEB_HOST_TIMING={"firstMessageMs":100,"connectWaitMs":1000,"retryPauseMs":100})"});
    Ending end = ending(browser);
    EXPECT_EQ(end.code, 1);
    EXPECT_EQ(child->wait(15s), 0) << "the other user's listener received the host's bytes";
}

// Connections of the doctor's own user that never finish a hello, each opened again as soon as the
// agent closes it. Each group's connections send their first bytes at once, then one more byte each
// `every` (none when zero); their frame announces a hello of the largest size taken.
class HelloHolders {
  public:
    struct Group {
        int connections;
        std::size_t at_once;
        std::chrono::milliseconds every{0};
    };

    HelloHolders(std::uint16_t port, std::vector<Group> groups)
        : thread_(
              [this, port, groups = std::move(groups)](std::stop_token stop) { hold(port, groups, stop); }) {}

    int reopened() const { return reopened_.load(); }

  private:
    struct Held {
        int fd;
        const Group* group;
        std::size_t sent = 0;
        std::chrono::steady_clock::time_point next{};
    };

    void hold(std::uint16_t port, const std::vector<Group>& groups, const std::stop_token& stop) {
        const std::string bytes = frame(std::string(bridge::Limits{}.hello_bytes, ' '));
        std::vector<Held> held;
        std::vector<pollfd> polled;
        auto send_up_to = [&](Held& one, std::size_t count) {
            count = std::min(count, bytes.size());
            if (count > one.sent) {
                (void)::send(one.fd, bytes.data() + one.sent, count - one.sent, MSG_NOSIGNAL);
                one.sent = count;
            }
        };
        while (!stop.stop_requested()) {
            for (const Group& group : groups) {
                auto count =
                    std::ranges::count_if(held, [&](const Held& one) { return one.group == &group; });
                for (; count < group.connections; ++count) {
                    Held one{test::connect_loopback(port), &group};
                    send_up_to(one, group.at_once);
                    one.next = std::chrono::steady_clock::now() + group.every;
                    held.push_back(one);
                }
            }
            auto now = std::chrono::steady_clock::now();
            for (Held& one : held) {
                if (one.group->every.count() > 0 && now >= one.next) {
                    send_up_to(one, one.sent + 1);
                    one.next = now + one.group->every;
                }
            }
            polled.clear();
            for (const Held& one : held) {
                polled.push_back({one.fd, POLLIN, 0});
            }
            (void)::poll(polled.data(), polled.size(), 5);
            for (std::size_t i = 0; i < held.size(); ++i) {
                char byte = 0;
                if (polled[i].revents != 0 && ::recv(held[i].fd, &byte, 1, MSG_DONTWAIT) <= 0) {
                    ::close(held[i].fd);
                    held[i].fd = -1;
                    ++reopened_;
                }
            }
            std::erase_if(held, [](const Held& one) { return one.fd < 0; });
        }
        for (const Held& one : held) {
            ::close(one.fd);
        }
    }

    std::atomic<int> reopened_{0};
    std::jthread thread_;
};

// A program of the doctor's own user holds connections to the agent that never finish a hello and
// opens a new one for each the agent closes: the real host still links within its own waits, run after
// run, against the agent's own deadlines.
TEST_F(HostTest, TheHostLinksWhileConnectionsOfThisUserNeverFinishTheirHello) {
    using Group = HelloHolders::Group;
    struct Case {
        std::string_view name;
        std::vector<Group> groups;
    };
    const Case cases[] = {
        {"five silent", {{5, 0}}},
        {"64 of one byte", {{64, 1}}},
        {"64 of one byte and 16 of a byte a second", {{64, 1}, {16, 1, 1s}}},
    };
    const auto host_bound = fast_timing.first_message + fast_timing.connect_wait + fast_timing.hello_reply;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bridge::Timing timing;  // the agent's own deadlines
        timing.operations.page_url = 2s;
        auto server = bridge::BridgeServer::listen(*bridge::server::bridge_file_path(), timing).value();
        HelloHolders holders(server->port(), c.groups);
        // Closed at least once: from then on the agent's deadline keeps them coming back.
        ASSERT_TRUE(eventually([&] { return holders.reopened() > 0; }, 10s));
        std::chrono::milliseconds slowest{0};
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            auto start = std::chrono::steady_clock::now();
            FakeBrowser browser(host_program(), {fast});
            ASSERT_EQ(browser.channel().read(), R"({"op":"linked"})") << browser.error_output();
            auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            EXPECT_LT(took, host_bound) << "not within the host's own waits";
            slowest = std::max(slowest, took);
            test::FakeExtension extension(browser.channel());
            ASSERT_TRUE(eventually([&] { return server->is_connected(); }));
            EXPECT_TRUE(server->page_url().has_value());
            browser.channel().hang_up();
            EXPECT_TRUE(eventually([&] { return !server->is_connected(); }));
        }
        EXPECT_GT(holders.reopened(), 1) << "the held connections kept coming";
        std::printf("%s: real host linked in at most %lld ms\n", std::string(c.name).c_str(),
                    static_cast<long long>(slowest.count()));
    }
}

}  // namespace
}  // namespace tavorin::host
