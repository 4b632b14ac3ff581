#pragma once
// XDG desktop entries: the start-at-log-on entry and the URL-scheme handler are files of this kind.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavorin::shell::desktop_entry {

// One argument of an Exec line, quoted when needed, with '%' doubled so that it is never read as a
// field code (a path with spaces, quotes or '$' still starts the same program).
std::string quote_exec_argument(std::string_view argument);
// The Exec value: the program and its arguments, each quoted; `field_code` (for instance "%u") appended raw.
std::string exec_line(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      std::string_view field_code = {});

struct Entry {
    std::string name;
    std::string exec;
    std::vector<std::string> mime_types;
    bool no_display = false;
};
// Writes the entry atomically, 0644 whatever the umask (a public description that only the user may
// change); missing folders are made 0700.
[[nodiscard]] std::expected<void, std::string> write(const std::filesystem::path& path, const Entry& entry);

// The $XDG_CONFIG_HOME and $XDG_DATA_HOME folders (defaults under HOME); empty when unknown.
std::filesystem::path config_home();
std::filesystem::path data_home();

}  // namespace tavorin::shell::desktop_entry
