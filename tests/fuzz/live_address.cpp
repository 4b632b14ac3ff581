// The live server's address from the token reply: what is taken has a host, a port of 1 to 65535 as
// written in the address, and a target that starts with a slash.
#include "core/live/live_address.h"

#include "fuzz/fuzz.h"

using namespace tavorin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet_logs();
    std::string_view text = fuzz::text_of(data, size);
    auto address = live::parse_address(text);
    if (!address) {
        fuzz::check(!address.error().empty(), "a refusal is described");
        return 0;
    }
    fuzz::check(!address->host.empty(), "an address has a host");
    fuzz::check(address->target.starts_with('/'), "the target starts with a slash");
    unsigned port = 0;
    for (char c : address->port) {
        fuzz::check(c >= '0' && c <= '9', "the port is digits");
        port = port * 10 + static_cast<unsigned>(c - '0');
        fuzz::check(port <= 65535, "the port is at most 65535");
    }
    fuzz::check(!address->port.empty() && port >= 1, "the port is at least 1");
    // Without user information the authority is the Host header, or that and an empty port.
    std::string_view rest = text.substr(text.find("//") + 2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') == std::string_view::npos) {
        fuzz::check(authority == address->host_header || authority == address->host_header + ":",
                    "the host and port are the address's own");
    }
    return 0;
}
