#include "desktop/tables.h"

#include <algorithm>
#include <array>
#include <locale>

#include "core/base/text.h"

namespace tavorin::desktop {
namespace {

constexpr std::array<std::string_view, 8> kBundleIds = {
    "com.google.chrome",   "org.chromium.chromium",   "com.microsoft.edgemac",      "com.brave.browser",
    "com.vivaldi.vivaldi", "com.operasoftware.opera", "company.thebrowser.browser", "com.avast.browser",
};
constexpr std::array<std::string_view, 3> kHtmlBundleIds = {"com.apple.safari", "org.mozilla.firefox",
                                                            "com.apple.safaritechnologypreview"};

constexpr std::array<std::string_view, 6> kWindowsChromium = {"brave.exe",  "opera.exe",   "chrome.exe",
                                                              "msedge.exe", "vivaldi.exe", "chromium.exe"};
constexpr std::array<std::string_view, 1> kWindowsHtml = {"firefox.exe"};
constexpr std::array<std::string_view, 6> kWindowsRemote = {
    "mstsc.exe", "msrdc.exe", "wfica32.exe", "cdviewer.exe", "vmware-view.exe", "vmware-remotemks.exe"};

constexpr std::array<std::string_view, 6> kLinuxChromium = {"chrome", "chromium",    "msedge",
                                                            "brave",  "vivaldi-bin", "opera"};
constexpr std::array<std::string_view, 2> kLinuxHtml = {"firefox", "firefox-esr"};
constexpr std::array<std::string_view, 6> kLinuxRemote = {"remmina",         "xfreerdp", "vncviewer",
                                                          "xtigervncviewer", "wfica",    "vmware-view"};
constexpr std::array<std::string_view, 14> kLinuxTerminals = {"xterm",
                                                              "uxterm",
                                                              "gnome-terminal-server",
                                                              "konsole",
                                                              "xfce4-terminal",
                                                              "mate-terminal",
                                                              "lxterminal",
                                                              "qterminal",
                                                              "terminator",
                                                              "tilix",
                                                              "alacritty",
                                                              "kitty",
                                                              "urxvt",
                                                              "rxvt"};

bool contains(std::span<const std::string_view> list, std::string_view id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

// Upper case of one character; ß is the one frequent character that grows.
std::string upper_first(char32_t c) {
    if (c == U'ß') {
        return "SS";
    }
    char32_t upper = c;
    if (c >= 'a' && c <= 'z') {
        upper = c - 'a' + 'A';
    } else if (c >= 0x80) {
        try {
            static const std::locale utf8("C.UTF-8");
            upper = static_cast<char32_t>(
                std::use_facet<std::ctype<wchar_t>>(utf8).toupper(static_cast<wchar_t>(c)));
        } catch (const std::exception&) {
            upper = c;
        }
    }
    std::string out;
    text::append_utf8(out, upper);
    return out;
}

}  // namespace

const AppTables& windows_tables() {
    static const AppTables tables{kWindowsChromium, kWindowsHtml, kWindowsRemote};
    return tables;
}

const AppTables& linux_tables() {
    static const AppTables tables{kLinuxChromium, kLinuxHtml, kLinuxRemote, kLinuxTerminals};
    return tables;
}

bool is_chromium_browser(std::string_view app_id, const AppTables& tables) {
    if (app_id.empty()) {
        return false;
    }
    std::string id = text::ascii_lower(app_id);
    for (std::string_view bundle : kBundleIds) {
        if (id == bundle ||
            (id.starts_with(bundle) && id.size() > bundle.size() && id[bundle.size()] == '.')) {
            return true;
        }
    }
    return contains(tables.chromium, id);
}

bool is_browser_html_target(std::string_view app_id, const AppTables& tables) {
    if (is_chromium_browser(app_id, tables)) {
        return true;
    }
    std::string id = text::ascii_lower(app_id);
    return !id.empty() && (contains(tables.html_only, id) || contains(kHtmlBundleIds, id));
}

bool is_remote_viewer(std::string_view exe, const AppTables& tables) {
    return contains(tables.remote_viewers, exe);
}

bool is_terminal(std::string_view exe, const AppTables& tables) {
    return contains(tables.terminals, exe);
}

std::optional<std::string> app_display_name(std::string_view exe) {
    if (exe.empty()) {
        return std::nullopt;
    }
    if (exe.size() > 3 && exe.ends_with(".exe")) {
        exe.remove_suffix(4);
        if (exe.empty()) {
            return std::nullopt;
        }
    }
    std::size_t pos = 0;
    char32_t first = text::next_code_point(exe, pos);
    return upper_first(first) + std::string(exe.substr(pos));
}

std::string_view control_type_name(long id) {
    static constexpr std::array<std::string_view, 41> kNames = {
        "button",       "calendar",     "check box",  "combo box",     "edit",     "link",
        "image",        "list item",    "list",       "menu",          "menu bar", "menu item",
        "progress bar", "radio button", "scroll bar", "slider",        "spinner",  "status bar",
        "tab",          "tab item",     "text",       "tool bar",      "tool tip", "tree",
        "tree item",    "custom",       "group",      "thumb",         "datagrid", "data item",
        "document",     "split button", "window",     "pane",          "header",   "header item",
        "table",        "title bar",    "separator",  "semantic zoom", "app bar",
    };
    if (id < 50000 || id >= 50000 + static_cast<long>(kNames.size())) {
        return "custom";
    }
    return kNames[static_cast<std::size_t>(id - 50000)];
}

}  // namespace tavorin::desktop
