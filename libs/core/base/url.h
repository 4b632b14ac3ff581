#pragma once
// Reading the parts of an address that no request is made with.
#include <optional>
#include <string>
#include <string_view>

namespace tavorin {

// The host of an address as its parser reads it (user information and port left out); none when the
// address has no authority.
std::optional<std::string> url_host(std::string_view url);

}  // namespace tavorin
