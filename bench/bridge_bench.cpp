// The browser link's cost: a small request from the bridge server through the real tavorin-web-host to
// the fake extension and back, and 1 MiB frames through the host's relay, each beside the same
// exchange over a bare loopback socket pair.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "peers/fake_browser.h"
#include "peers/fake_extension.h"
#include "web-bridge/bridge_file.h"
#include "web-bridge/frame.h"
#include "web-bridge/server.h"
#include "support/write_keys.h"

namespace {

using namespace std::chrono_literals;
using tavorin::json::Json;
using tavorin::test::PeerChannel;

const std::string host_path = TAVORIN_WEB_HOST_PATH;
const std::string timing = R"(TAVORIN_WEB_HOST_TIMING={"firstMessageMs":20,"retryPauseMs":10})";

// A private HOME for the bridge file, removed at exit.
struct ScratchHome {
    std::filesystem::path path;
    ScratchHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavorin-bench.XXXXXX").string();
        // `mkdtemp` fills in the X's inside `pattern` itself, which is why that string is not
        // const. XDG_CONFIG_HOME is cleared below because, where set, it takes precedence over the
        // configuration folder under HOME.
        path = ::mkdtemp(pattern.data());
        ::setenv("HOME", path.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    ~ScratchHome() {
        std::error_code ignored;
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path, ignored);
    }
};

// Built on the first call and kept until exit, so both host benchmarks share one folder. Call it
// before asking for the bridge file's path.
ScratchHome& home() {
    static ScratchHome scratch;
    return scratch;
}

// Without this, Nagle's algorithm may hold back a small frame until earlier data is acknowledged,
// and the round trips would measure that delay. Returns the descriptor so that calls can be
// nested.
int nodelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// A listener on 127.0.0.1, port from the system.
struct Listener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    Listener() {
        // The zeroed port asks the system for a free one; `getsockname` then reads back which it
        // chose.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 4);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd); }
    int accept() const { return nodelay(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)); }
};

// Two connected loopback TCP sockets.
std::pair<int, int> loopback_pair() {
    // One thread can do both ends, since the kernel completes the connection from the listen queue
    // before `accept` is called. The listener closes on return; the two connected sockets stay
    // open and belong to the caller.
    Listener listener;
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(listener.port);
    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return {nodelay(client), listener.accept()};
}

const Json ping{{"op", "ping"}};

void BM_RoundTripThroughHost(benchmark::State& state) {
    home();
    auto server = tavorin::bridge::BridgeServer::listen(*tavorin::bridge::server::bridge_file_path()).value();
    tavorin::test::FakeBrowser browser(host_path, {timing});
    // Read here, before the extension takes over the channel, so that the extension does not
    // receive it as a request.
    browser.channel().read();  // {"op":"linked"}
    tavorin::test::FakeExtension extension(browser.channel());
    // Waits for the link outside the timed loop, so the iterations measure requests alone.
    while (!server->is_connected()) {
        std::this_thread::sleep_for(1ms);
    }
    for (auto _ : state) {
        auto reply = server->request(tavorin::test::write_key(), ping, 5s);
        if (!reply) {
            state.SkipWithError(reply.error().display().c_str());
            // The library requires leaving the loop after `SkipWithError`.
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
}
// Real time, because the work is spread over other threads and the host process, which this
// thread's CPU time would not include.
BENCHMARK(BM_RoundTripThroughHost)->UseRealTime();

// The same request and reply, framed, read and parsed the same way as the server does, over one bare
// loopback connection.
void BM_RoundTripBareLoopback(benchmark::State& state) {
    auto [client, peer] = loopback_pair();
    PeerChannel channel(peer, peer, PeerChannel::Order::Little);
    // The extension answers on the peer end while this thread plays the server on `client`. The
    // shutdown after the loop ends the peer's stream before the extension and its channel are
    // destroyed.
    tavorin::test::FakeExtension extension(channel);
    tavorin::bridge::FrameReader replies(client);
    std::uint64_t id = 1;
    for (auto _ : state) {
        // A fresh copy for each turn, so the shared `ping` never gets an id.
        Json message = ping;
        message["id"] = std::to_string(id++);
        if (!tavorin::bridge::write_frame(client, tavorin::json::compact(message))) {
            state.SkipWithError("the ping could not be written");
            break;
        }
        auto frame = replies.read();
        if (!frame) {
            state.SkipWithError("bare peer went away");
            break;
        }
        // With exceptions off, a reply that does not parse gives a discarded value instead of
        // throwing.
        benchmark::DoNotOptimize(Json::parse(*frame, nullptr, false));
    }
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
}
BENCHMARK(BM_RoundTripBareLoopback)->UseRealTime();

// A valid JSON string of exactly 1,048,576 bytes: 1,048,574 letters and two quotes.
const std::string mebibyte_frame = "\"" + std::string(1024 * 1024 - 2, 'm') + "\"";

// Counts the frames arriving on a socket until it ends.
struct FrameCounter {
    std::atomic<std::int64_t> frames{0};
    std::jthread thread;
    // The thread keeps `this` and a reference to the channel, so the channel must outlive the
    // counter. The destructor joins the thread, which ends only when a read fails: hang up the
    // connection first.
    explicit FrameCounter(PeerChannel& channel) {
        thread = std::jthread([this, &channel] {
            while (channel.read()) {
                frames.fetch_add(1);
            }
        });
    }
    void wait_for(std::int64_t count) const {
        while (frames.load() < count) {
            std::this_thread::yield();
        }
    }
};

void BM_RelayThroughputThroughHost(benchmark::State& state) {
    home();
    // This listener plays the agent. Its port must be in the bridge file before the browser starts
    // the host, which looks there for where to connect.
    Listener agent;
    auto path = *tavorin::bridge::server::bridge_file_path();
    std::string token(64, 'a');
    (void)tavorin::bridge::server::write_bridge_file(path, {agent.port, token});
    tavorin::test::FakeBrowser browser(host_path, {timing});
    int accepted = agent.accept();
    PeerChannel link(accepted, accepted, PeerChannel::Order::Little);
    // The handshake must be finished before the counter starts, or the hello would count as a
    // relayed frame.
    link.read();  // hello
    link.write(R"({"ok":true,"op":"hello"})");
    browser.channel().read();  // {"op":"linked"}
    FrameCounter counter(link);
    std::int64_t sent = 0;
    for (auto _ : state) {
        browser.channel().write(mebibyte_frame);
        ++sent;
    }
    // Sending is not arriving: the wait makes sure that the bytes reported below have all come
    // through the host.
    counter.wait_for(sent);
    state.SetBytesProcessed(sent * static_cast<std::int64_t>(mebibyte_frame.size()));
    // Ends the counter's read, so that its destructor can join.
    link.hang_up();
}
BENCHMARK(BM_RelayThroughputThroughHost)->UseRealTime();

void BM_RelayThroughputBareLoopback(benchmark::State& state) {
    auto [client, peer] = loopback_pair();
    PeerChannel sender(client, client, PeerChannel::Order::Little);
    PeerChannel receiver(peer, peer, PeerChannel::Order::Little);
    FrameCounter counter(receiver);
    std::int64_t sent = 0;
    for (auto _ : state) {
        sender.write(mebibyte_frame);
        ++sent;
    }
    counter.wait_for(sent);
    state.SetBytesProcessed(sent * static_cast<std::int64_t>(mebibyte_frame.size()));
    // Closing the sending end gives the receiver its end of stream and lets the counter's thread
    // finish.
    sender.hang_up();
}
BENCHMARK(BM_RelayThroughputBareLoopback)->UseRealTime();

}  // namespace
