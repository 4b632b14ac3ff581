#pragma once
// Deep links of the agent's own URL scheme: what a start passes on its command line, and the
// registration of the program as the scheme's handler for the current user.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavorin::shell::deep_link {

// The arguments that are links of one of the schemes (compared without case; the scheme is written
// back in lower case); every other argument is dropped with a warning that does not repeat it.
std::vector<std::string> links_of(const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& schemes);

struct Registration {
    std::string desktop_id;  // file name of the entry, "ch.tavorin.agent.desktop"
    std::string app_name;
    std::filesystem::path program;  // empty: the running program
};

// Writes the application entry with x-scheme-handler/<scheme> and makes it the user's default for
// each scheme in mimeapps.list, keeping every other line of that file.
[[nodiscard]] std::expected<void, std::string> register_schemes(const Registration& registration,
                                                                const std::vector<std::string>& schemes);

}  // namespace tavorin::shell::deep_link
