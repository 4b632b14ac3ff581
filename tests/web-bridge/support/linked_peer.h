#pragma once
// Test peers on the loopback link: a raw connection that speaks frames itself, and a linked host with a
// fake extension behind it. Both frame by hand (PeerChannel), never with the bridge's frame code.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "peers/fake_extension.h"
#include "support/eventually.h"
#include "web-bridge/server.h"

namespace tavorin::test {

// A TCP connection to 127.0.0.1:port, on the socket `made` earlier if one is given; none when refused.
std::unique_ptr<PeerChannel> connect_peer(std::uint16_t port, int made = -1);

// Whether the server closed the connection (end of stream) within the limit, with nothing sent first.
bool closed_without_reply(PeerChannel& channel, std::chrono::milliseconds limit);

std::string hello_for(const std::string& token);

struct LinkedPeer {
    std::unique_ptr<PeerChannel> channel;
    std::unique_ptr<FakeExtension> extension;
    std::string hello_reply;
    ~LinkedPeer();
};

// Connects and says hello with the server's token; the server lists a host before it replies.
std::unique_ptr<LinkedPeer> link_peer(const bridge::BridgeServer& server, Page page = {}, int made = -1);

// Short time-outs for every wait of the server.
bridge::Timing fast_timing();

}  // namespace tavorin::test
