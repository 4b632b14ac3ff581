#include "core/live/live_address.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
// Boost.URL is used header-only; its sources are compiled here, in one unit of their own.
#include <boost/url/src.hpp>

namespace tavorin::live {

namespace {

// The port as written: 1 to 65535 in at most five digits (the URL library takes it modulo 65536).
bool valid_port(std::string_view digits) {
    if (digits.empty() || digits.size() > 5) {
        return false;
    }
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

}  // namespace

std::expected<Address, std::string> parse_address(std::string_view text) {
    // Only "scheme://" reaches the URL library: some addresses without an authority ("wss:?") trip
    // an assertion inside it.
    auto colon = text.find(':');
    if (colon == std::string_view::npos || text.substr(colon + 1, 2) != "//") {
        return std::unexpected("invalid address");
    }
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
    // The library ends the port at its last digit ("h:443abc/" as port 443, path "abc/").
    if (std::string_view path = url.encoded_path(); !path.empty() && path.front() != '/') {
        return std::unexpected("invalid address");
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
        if (!valid_port(url.port())) {
            return std::unexpected("invalid port");
        }
        address.port = url.port();
        address.host_header = fmt::format("{}:{}", std::string_view(url.encoded_host()), address.port);
    } else {
        address.port = address.tls ? "443" : "80";
        address.host_header = url.encoded_host();
    }
    address.target = url.encoded_target();
    if (address.target.empty() || address.target.front() != '/') {
        address.target.insert(0, "/");
    }
    return address;
}

}  // namespace tavorin::live
