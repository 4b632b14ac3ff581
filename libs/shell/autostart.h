#pragma once
// Start at log-on: an XDG autostart entry for the current user.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tavorin::shell {

struct AutostartConfig {
    std::string app_name;                // the entry's Name
    std::vector<std::string> arguments;  // launch arguments after the program
    std::filesystem::path program;       // empty: the running program (/proc/self/exe)
};

class Autostart {
  public:
    explicit Autostart(AutostartConfig config);

    // Writes the entry anew for the program (also when one exists).
    [[nodiscard]] std::expected<void, std::string> enable() const;
    // Removes the entry; a missing entry is not an error.
    [[nodiscard]] std::expected<void, std::string> disable() const;
    // True when the entry exists and is not switched off (Hidden, X-GNOME-Autostart-enabled=false).
    [[nodiscard]] std::expected<bool, std::string> is_enabled() const;

    // The program the entry starts: the configured one, else the running one; empty when unknown.
    std::filesystem::path program() const;

    // $XDG_CONFIG_HOME/autostart/<file>.desktop; empty when the folder is unknown.
    std::filesystem::path entry_path() const;

  private:
    AutostartConfig config_;
};

}  // namespace tavorin::shell
