#pragma once
// Which applications are browsers, take HTML, or are remote viewers; display names of applications.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavorin::desktop {

struct AppTables {
    std::span<const std::string_view> chromium;   // executable names of the Chromium family
    std::span<const std::string_view> html_only;  // further executables whose paste offers browser HTML
    std::span<const std::string_view> remote_viewers;
    std::span<const std::string_view> terminals;  // where Ctrl+C interrupts instead of copying
};

const AppTables& windows_tables();
const AppTables& linux_tables();

// The id (executable name or bundle identifier) is ASCII-lower-cased first; empty never belongs.
[[nodiscard]] bool is_chromium_browser(std::string_view app_id, const AppTables& tables);
[[nodiscard]] bool is_browser_html_target(std::string_view app_id, const AppTables& tables);
// Exact comparison with the lower-cased executable name.
[[nodiscard]] bool is_remote_viewer(std::string_view exe, const AppTables& tables);
[[nodiscard]] bool is_terminal(std::string_view exe, const AppTables& tables);

// "chrome.exe" -> "Chrome": ".exe" (lower case only) dropped, first character upper-cased.
[[nodiscard]] std::optional<std::string> app_display_name(std::string_view exe);

// The folders of the desktop entries of applications: $XDG_DATA_HOME/applications, then each of
// $XDG_DATA_DIRS (default /usr/local/share:/usr/share) with /applications.
[[nodiscard]] std::vector<std::filesystem::path> application_dirs();

// The application's own name for the doctor: the Name (French first) of its desktop entry in `dirs`,
// the entry found by StartupWMClass equal to the window's class, else by its file name equal to the
// class or the executable (case aside); else the window's class; else app_display_name(exe). None
// when all are empty.
[[nodiscard]] std::optional<std::string> application_name(std::string_view wm_class, std::string_view exe,
                                                          std::span<const std::filesystem::path> dirs);

// Name of a UI Automation control type id ("button", "link", ...), "custom" for any other.
std::string_view control_type_name(long id);

}  // namespace tavorin::desktop
