#pragma once
// The parts of a ws or wss address that the live connection needs.
#include <expected>
#include <string>
#include <string_view>

namespace tavorin::live {

struct Address {
    bool tls = false;
    std::string host;         // without brackets
    std::string port;         // digits; 80 for ws, 443 for wss when the address gives none
    std::string host_header;  // host[:port] as the Host header carries it
    std::string target;       // path and query, unchanged; "/" when the path is empty
    bool ip_literal = false;
    bool loopback = false;  // "localhost" or a loopback address literal
};

// The error is a description that never quotes the address: its query holds the session's credential.
[[nodiscard]] std::expected<Address, std::string> parse_address(std::string_view text);

}  // namespace tavorin::live
