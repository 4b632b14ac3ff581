/*
 * Classifies applications by executable name or bundle identifier and finds the name to show for
 * them. The classifying half looks ids up in constant arrays, which AppTables refers to through
 * spans without copying. The naming half starts from application_dirs, which turns environment
 * variables into folders; application_name then searches the desktop entries in the folders it is
 * given and falls back to the window class or the executable. Nothing read from disk is kept
 * between calls, so a changed entry counts at the next call and each lookup pays for its own
 * reading.
 */
#include "desktop/tables.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <locale>

#include "core/base/text.h"

namespace tavorin::desktop {
namespace {

// Entries must be in lower case, because is_chromium_browser lower-cases its argument before
// comparing. This list is consulted whichever table the caller passes.
constexpr std::array<std::string_view, 8> kBundleIds = {
    "com.google.chrome",   "org.chromium.chromium",   "com.microsoft.edgemac",      "com.brave.browser",
    "com.vivaldi.vivaldi", "com.operasoftware.opera", "company.thebrowser.browser", "com.avast.browser",
};
// Compared for equality only, unlike kBundleIds: a suffixed variant needs an entry of its own, as
// the last one here has.
constexpr std::array<std::string_view, 3> kHtmlBundleIds = {"com.apple.safari", "org.mozilla.firefox",
                                                            "com.apple.safaritechnologypreview"};

constexpr std::array<std::string_view, 6> kWindowsChromium = {"brave.exe",  "opera.exe",   "chrome.exe",
                                                              "msedge.exe", "vivaldi.exe", "chromium.exe"};
constexpr std::array<std::string_view, 1> kWindowsHtml = {"firefox.exe"};
// is_remote_viewer does not change case, so these names and the caller's must both be lower case
// already.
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
        // ASCII letters are done by arithmetic and need no locale: 'c' - 'a' + 'A' gives 'C'.
        upper = c - 'a' + 'A';
    } else if (c >= 0x80) {
        try {
            // The constructor throws when the system lacks this locale. The catch then leaves the
            // character as it was, and since the static was not initialised, the next call tries
            // again.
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
    // The terminals member is not given and stays an empty span, so is_terminal answers false for
    // every name with this table.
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
        // A match is the whole id or the id continued by a dot: an entry followed by ".beta"
        // belongs, an entry followed directly by "x" does not. The size test comes before the
        // index, so the character read exists.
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

namespace {

// What names an application in its desktop entry.
struct EntryNames {
    std::string name;
    std::string name_fr;
    std::string wm_class;
};

// The [Desktop Entry] group's Name, Name[fr] and StartupWMClass; an entry is small, a huge file is
// read only as far as its first 64 kB.
EntryNames read_entry(const std::filesystem::path& path) {
    constexpr std::size_t kMaxBytes = 64 * 1024;
    EntryNames names;
    // A file that cannot be opened makes the first getline fail, and the result is an entry
    // without names, which application_name passes over.
    std::ifstream in(path);
    std::string line;
    bool in_group = false;
    std::size_t read = 0;
    while (read < kMaxBytes && std::getline(in, line)) {
        // The added one stands for the newline that getline removed.
        read += line.size() + 1;
        std::string_view l = text::trim(line);
        if (l.starts_with('[')) {
            // Another group, such as a [Desktop Action ...] one, can have a Name of its own;
            // leaving the group here keeps that from replacing the application's name.
            in_group = l == "[Desktop Entry]";
            continue;
        }
        std::size_t eq = l.find('=');
        if (!in_group || eq == std::string_view::npos) {
            continue;
        }
        std::string_view key = text::trim(l.substr(0, eq));
        // Only the first '=' separates, so a value may contain more of them. A key that is
        // repeated in the group keeps its last value.
        std::string value(text::trim(l.substr(eq + 1)));
        if (key == "Name") {
            names.name = std::move(value);
        } else if (key == "Name[fr]") {
            names.name_fr = std::move(value);
        } else if (key == "StartupWMClass") {
            names.wm_class = std::move(value);
        }
    }
    return names;
}

std::optional<std::string> entry_name(const EntryNames& names) {
    if (!names.name_fr.empty()) {
        return names.name_fr;
    }
    return names.name.empty() ? std::nullopt : std::optional<std::string>(names.name);
}

// Folders keep the order of `dirs` and only the files inside one folder are sorted, so an entry in
// an earlier folder is tried before one in a later folder.
std::vector<std::filesystem::path> entries_of(std::span<const std::filesystem::path> dirs) {
    std::vector<std::filesystem::path> entries;
    for (const auto& dir : dirs) {
        // With the error code a missing or unreadable folder ends the loop instead of throwing;
        // what was gathered from it until then is kept.
        std::error_code error;
        std::vector<std::filesystem::path> here;
        for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
             it.increment(error)) {
            if (it->path().extension() == ".desktop") {
                here.push_back(it->path());
            }
        }
        std::sort(here.begin(), here.end());  // the same entry wins on every computer
        entries.insert(entries.end(), here.begin(), here.end());
    }
    return entries;
}

}  // namespace

std::vector<std::filesystem::path> application_dirs() {
    std::vector<std::filesystem::path> dirs;
    const char* data_home = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // A relative XDG_DATA_HOME is treated like an unset one, and HOME is tried in its place. With
    // neither absolute, no personal folder is listed.
    if (data_home && *data_home == '/') {
        dirs.emplace_back(std::filesystem::path(data_home) / "applications");
    } else if (home && *home == '/') {
        dirs.emplace_back(std::filesystem::path(home) / ".local/share/applications");
    }
    const char* data_dirs = std::getenv("XDG_DATA_DIRS");
    // Unset and empty both lead to the default list.
    std::string_view list = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
    for (const std::string& dir : text::split_trimmed(list, ':')) {
        if (dir.starts_with('/')) {
            dirs.emplace_back(std::filesystem::path(dir) / "applications");
        }
    }
    return dirs;
}

std::optional<std::string> application_name(std::string_view wm_class, std::string_view exe,
                                            std::span<const std::filesystem::path> dirs) {
    const std::string window_class = text::ascii_lower(wm_class);
    const std::string program = text::ascii_lower(exe);
    if (!window_class.empty() || !program.empty()) {
        std::vector<std::filesystem::path> entries = entries_of(dirs);
        // The window's own class first: it is what the application says it is.
        if (!window_class.empty()) {
            for (const auto& entry : entries) {
                EntryNames names = read_entry(entry);
                if (text::ascii_lower(names.wm_class) == window_class) {
                    // A matching entry without a name does not end the search: a later entry may
                    // still have one.
                    if (auto name = entry_name(names)) {
                        return name;
                    }
                }
            }
        }
        // The file name must match whole: "org.example.editor.desktop" has the stem
        // "org.example.editor", which the program "editor" does not match. Here an entry is read
        // only after its stem matched, whereas the class search above reads entries until one
        // fits.
        for (const std::string& stem : {window_class, program}) {
            if (stem.empty()) {
                continue;
            }
            for (const auto& entry : entries) {
                if (text::ascii_lower(entry.stem().string()) == stem) {
                    if (auto name = entry_name(read_entry(entry))) {
                        return name;
                    }
                }
            }
        }
    }
    if (!wm_class.empty()) {
        // The class is returned in its original case, not in the lower-cased form used for
        // searching.
        return std::string(wm_class);
    }
    return app_display_name(exe);
}

std::optional<std::string> app_display_name(std::string_view exe) {
    if (exe.empty()) {
        return std::nullopt;
    }
    if (exe.size() > 3 && exe.ends_with(".exe")) {
        exe.remove_suffix(4);
        // The name ".exe" alone leaves nothing to show, and upper_first needs a character to work
        // on.
        if (exe.empty()) {
            return std::nullopt;
        }
    }
    std::size_t pos = 0;
    // Works on a code point rather than a byte, so a first letter of several bytes is not cut in
    // two; `pos` then stands at the rest of the name.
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
    // The position in kNames is the id minus 50000, so the order of the names matters. With 41
    // names the range is 50000 ("button") to 50040 ("app bar"); 49999 and 50041 both give
    // "custom".
    if (id < 50000 || id >= 50000 + static_cast<long>(kNames.size())) {
        return "custom";
    }
    return kNames[static_cast<std::size_t>(id - 50000)];
}

}  // namespace tavorin::desktop
