/*
 * Cuts the host out of an address by plain string searches, with no decoding, case change or check
 * of its characters.
 */
#include "core/base/url.h"

namespace tavorin {

std::optional<std::string> url_host(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") {
        return std::nullopt;
    }
    std::string_view authority = url.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // Searched after the path is cut off, so an @ in the path or query cannot move the host.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
    }
    if (!authority.starts_with('[')) {
        authority = authority.substr(0, authority.find(':'));
    }
    return std::string(authority);
}

}  // namespace tavorin
