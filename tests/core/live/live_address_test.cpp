/*
 * Splits WebSocket addresses into the parts a connection needs and checks the error text for those
 * that are refused. An accepted address comes back complete: port and path are filled in when
 * absent, and the host is classed as an IP literal, a loopback host, both or neither. A port such
 * as 0, 65536 or 000443 is refused rather than corrected.
 */
#include "core/live/live_address.h"

#include <gtest/gtest.h>

using namespace tavorin::live;

TEST(LiveAddress, PartsOfValidAddresses) {
    struct Case {
        std::string_view text;
        bool tls;
        // The host has no brackets and the port is filled in from the scheme if need be, 443 for
        // wss. host_header puts the brackets back and names no port when the address gave none:
        // "[::1]:1" against "h".
        std::string host, port, host_header, target;
        bool ip_literal, loopback;
    };
    const Case cases[] = {
        {"wss://live.example/ws?key=k", true, "live.example", "443", "live.example", "/ws?key=k", false, false},
        {"ws://localhost:8080", false, "localhost", "8080", "localhost:8080", "/", false, true},
        {"ws://127.0.0.2:65535/a", false, "127.0.0.2", "65535", "127.0.0.2:65535", "/a", true, true},
        {"wss://[::1]:1/", true, "::1", "1", "[::1]:1", "/", true, true},
        {"wss://h:/x", true, "h", "443", "h", "/x", false, false},
        {"wss://h?q", true, "h", "443", "h", "/?q", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto address = parse_address(c.text);
        ASSERT_TRUE(address.has_value()) << address.error();
        EXPECT_EQ(address->tls, c.tls);
        EXPECT_EQ(address->host, c.host);
        EXPECT_EQ(address->port, c.port);
        EXPECT_EQ(address->host_header, c.host_header);
        EXPECT_EQ(address->target, c.target);
        EXPECT_EQ(address->ip_literal, c.ip_literal);
        EXPECT_EQ(address->loopback, c.loopback);
    }
}

// The first three aborted inside the URL library in a build with assertions; the port ones were read
// as another port or moved part of the port into the path.
TEST(LiveAddress, MalformedAddressesAreRefused) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    const Case cases[] = {
        {"wss:?", "invalid address"},
        {"wss:#", "invalid address"},
        {"ws: ", "invalid address"},
        {"ftp:?", "invalid address"},
        {"wss:/h", "invalid address"},
        {"wss://h:443abc/", "invalid address"},
        {"wss://h:99999/x", "invalid port"},
        {"wss://h:65536/", "invalid port"},
        {"wss://h:000443/", "invalid port"},
        {"wss://h:0/", "invalid port"},
        {"wss:///x", "address without host"},
        {"https://h/", "unsupported address scheme"},
        {"", "invalid address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto address = parse_address(c.text);
        ASSERT_FALSE(address.has_value());
        EXPECT_EQ(address.error(), c.error);
    }
}
