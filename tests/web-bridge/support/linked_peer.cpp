/*
 * Builds the client side of a loopback link for tests. A connected socket becomes a PeerChannel,
 * the hello goes out with the server's token, and once a reply arrives a FakeExtension is put on
 * the same channel. Failure at any of these steps yields a null pointer, so callers must check it.
 */
#include "web-bridge/support/linked_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/other_user.h"

namespace tavorin::test {

using namespace std::chrono_literals;

std::unique_ptr<PeerChannel> connect_peer(std::uint16_t port, int made) {
    int fd = connect_loopback(port, made);
    if (fd < 0) {
        return nullptr;
    }
    return std::make_unique<PeerChannel>(fd, fd, PeerChannel::Order::Little);
}

bool closed_without_reply(PeerChannel& channel, std::chrono::milliseconds limit) {
    // End of stream also makes the socket readable, so the read tells the cases apart: a message
    // gives false, as does a timeout.
    return channel.readable_within(limit) && !channel.read();
}

std::string hello_for(const std::string& token) {
    return json::compact(json::Json{{"op", "hello"}, {"token", token}});
}

LinkedPeer::~LinkedPeer() {
    // The extension was built on *channel, so it must go first.
    extension.reset();
    channel.reset();
}

std::unique_ptr<LinkedPeer> link_peer(const bridge::BridgeServer& server, Page page, int made) {
    auto peer = std::make_unique<LinkedPeer>();
    peer->channel = connect_peer(server.port(), made);
    if (!peer->channel || !peer->channel->write(hello_for(server.token()))) {
        return nullptr;
    }
    // Read before the extension exists, so the hello reply lands here. Its content isn't checked,
    // only stored.
    auto reply = peer->channel->read();
    if (!reply) {
        return nullptr;
    }
    peer->hello_reply = *reply;
    peer->extension = std::make_unique<FakeExtension>(*peer->channel, std::move(page));
    return peer;
}

bridge::Timing fast_timing() {
    bridge::Timing timing;
    timing.hello_deadline = 500ms;
    timing.write_timeout = 500ms;
    // Generous for a loaded machine: a probe answered late counts as an unfocused host.
    timing.probe_timeout = 500ms;
    timing.accept_backoff = 10ms;
    // An operation left out of this list keeps its default limit.
    auto& ops = timing.operations;
    for (auto* value :
         {&ops.insert_take, &ops.fill_focused, &ops.caret_context, &ops.selection, &ops.page_url,
          &ops.page_text, &ops.list_fields, &ops.read_fields, &ops.fill_fields, &ops.exam_context,
          &ops.open_menu, &ops.submit_dialog, &ops.add_block, &ops.has_blocks}) {
        *value = 1000ms;
    }
    return timing;
}

}  // namespace tavorin::test
