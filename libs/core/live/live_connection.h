#pragma once
// The WebSocket connection of the real-time session: it opens the address that the service handed out,
// sends the session's first message, waits for the service to be ready, and leaves the connection to a
// writer (the queued texts, then a close) and a reader (server messages turned into events).
#include <chrono>
#include <expected>
#include <string>

#include "core/base/channel.h"
#include "core/build_settings.h"
#include "core/live/live.h"

namespace tavorin::live {

struct ConnectTiming {
    // Each of name resolution, the TCP connection, the TLS negotiation, the opening handshake and the
    // closing handshake; without a bound a stalled peer would leave the session connecting for good.
    std::chrono::milliseconds step{10'000};
    // From the first message flushed to the service's first answer.
    std::chrono::milliseconds setup_reply{10'000};
};

struct ConnectOptions {
    ConnectTiming timing;
    // PEM file of the authorities to trust; empty: the system's trust store.
    std::string ca_file;
    // Plain ws to the loopback interface: the test builds' fake service only. Without it another user
    // listening on a loopback port would get the session's credential, audio and text.
    bool loopback_ws = build::loopback_http;
};

// Opens the connection; on success the service has confirmed the set-up and both tasks run. Every failure
// is a French text ("connexion en direct : ...", "dictée en direct : ...") that never holds the address.
// Patient audio goes over wss: plain ws is refused unless loopback_ws is on and the host is the
// loopback interface.
// Blocks the calling thread until the connection is ready or has failed.
[[nodiscard]] std::expected<LiveConnection, std::string> connect(const RealtimeToken& token,
                                                                 channel::Sender<LiveEvent> events,
                                                                 const ConnectOptions& options = {});

}  // namespace tavorin::live
