/*
 * Turns a WebSocket address text into the parts a connection needs: TLS flag, host, port, Host
 * header value and request target, and whether the host is an IP literal or loopback. The scheme
 * is settled before the port, since it picks the default port. Each failure is a short fixed text
 * that leaves the address out.
 */
#include "core/live_address.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
// Boost.URL is used header-only; its sources are compiled here, in one unit of their own.
#include <boost/url/src.hpp>

namespace tavorin::live {

std::expected<Address, std::string> parse_address(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) {
        return std::unexpected("invalid address");
    }
    const auto& url = *parsed;
    Address address;
    if (url.scheme() == "wss") {
        address.tls = true;
    } else if (url.scheme() != "ws") {
        return std::unexpected("unsupported address scheme");
    }
    address.host = url.host_address();
    if (!url.has_authority() || address.host.empty()) {
        return std::unexpected("address without host");
    }
    switch (url.host_type()) {
        case boost::urls::host_type::ipv4:
            address.ip_literal = true;
            address.loopback = (url.host_ipv4_address().to_uint() >> 24) == 127;
            break;
        case boost::urls::host_type::ipv6:
            address.ip_literal = true;
            address.loopback = url.host_ipv6_address().is_loopback();
            break;
        default:
            address.loopback = address.host == "localhost";
            break;
    }
    if (url.has_port() && !url.port().empty()) {
        if (url.port_number() == 0) {
            return std::unexpected("invalid port");
        }
        address.port = url.port();
        address.host_header = fmt::format("{}:{}", std::string_view(url.encoded_host()), address.port);
    } else {
        address.port = address.tls ? "443" : "80";
        address.host_header = url.encoded_host();
    }
    // The target has path and query but no fragment; "?x=1" becomes "/?x=1".
    address.target = url.encoded_target();
    if (address.target.empty() || address.target.front() != '/') {
        address.target.insert(0, "/");
    }
    return address;
}

}  // namespace tavorin::live
