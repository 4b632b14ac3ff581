#pragma once
// Which applications are browsers, take HTML, or are remote viewers; display names of applications.
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// Name of a UI Automation control type id ("button", "link", ...), "custom" for any other.
std::string_view control_type_name(long id);

}  // namespace tavorin::desktop
