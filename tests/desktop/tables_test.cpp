/*
 * Checks how applications are recognised from an executable name, identifier or window class, what
 * name is shown for them, where a click lands and which links may be opened. Most tests walk an
 * array of cases, and SCOPED_TRACE names the row that failed, so a new rule is usually a new row.
 * The recognition tests pass the Windows or Linux tables explicitly, so both are checked in one
 * run. The click and link tests go through FakeBackend and look at what reached it in clicks and
 * launched.
 */
#include "desktop/tables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "desktop/input.h"
#include "desktop/support/fake_backend.h"

using namespace tavorin;

// Every identifier is put to both tables, because the answer may differ: "chrome.exe" counts on
// Windows only, "chrome" on Linux only. Case is ignored, but the name must match as a whole, so
// "vivaldi-bin" is known and "vivaldi" is not. Reverse-domain identifiers may carry a further part
// after a dot: "com.google.chrome.canary" matches, "com.google.chromecanary" does not.
TEST(AppTables, ChromiumFamily) {
    struct Case {
        std::string_view id;
        bool on_windows, on_linux;
    } cases[] = {
        {"chrome.exe", true, false},
        {"MSEDGE.EXE", true, false},
        {"chromium.exe", true, false},
        {"firefox.exe", false, false},
        {"chrome", false, true},
        {"Chromium", false, true},
        {"vivaldi-bin", false, true},
        {"vivaldi", false, false},
        {"brave", false, true},
        {"opera", false, true},
        {"msedge", false, true},
        {"firefox", false, false},
        {"com.google.chrome", true, true},
        {"com.google.chrome.canary", true, true},
        {"COM.Google.Chrome.beta", true, true},
        {"com.google.chromecanary", false, false},
        {"com.google", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(desktop::is_chromium_browser(c.id, desktop::windows_tables()), c.on_windows);
        EXPECT_EQ(desktop::is_chromium_browser(c.id, desktop::linux_tables()), c.on_linux);
    }
}

// Firefox counts here although is_chromium_browser refuses it, so the two questions can't share
// one answer. The "xfreerdp3" row shows that viewer names are not matched by prefix, and
// "mstsc.exe" that each platform has its own list.
TEST(AppTables, BrowserHtmlTargetsAndRemoteViewers) {
    const auto& lx = desktop::linux_tables();
    const auto& win = desktop::windows_tables();
    EXPECT_TRUE(desktop::is_browser_html_target("firefox", lx));
    EXPECT_TRUE(desktop::is_browser_html_target("firefox-esr", lx));
    EXPECT_TRUE(desktop::is_browser_html_target("chromium", lx));
    EXPECT_TRUE(desktop::is_browser_html_target("firefox.exe", win));
    EXPECT_TRUE(desktop::is_browser_html_target("org.mozilla.firefox", lx));
    EXPECT_FALSE(desktop::is_browser_html_target("gedit", lx));
    EXPECT_FALSE(desktop::is_browser_html_target("", lx));

    for (std::string_view exe :
         {"remmina", "xfreerdp", "vncviewer", "xtigervncviewer", "wfica", "vmware-view"}) {
        SCOPED_TRACE(exe);
        EXPECT_TRUE(desktop::is_remote_viewer(exe, lx));
    }
    EXPECT_TRUE(desktop::is_remote_viewer("mstsc.exe", win));
    EXPECT_FALSE(desktop::is_remote_viewer("mstsc.exe", lx));
    EXPECT_FALSE(desktop::is_remote_viewer("xfreerdp3", lx));
}

// A lower-case ".exe" is removed, then the first character is put in upper case: "chrome.exe"
// becomes "chrome", then "Chrome". "notepad.EXE" keeps its ending because that comparison minds
// the case. The first character is a whole code point, not a byte, as "é" shows, and the result
// can grow: "ß" becomes "SS". When nothing is left, as with ".exe", there is no name.
TEST(AppTables, DisplayName) {
    struct Case {
        std::string_view exe;
        std::optional<std::string> expected;
    } cases[] = {
        {"chrome.exe", "Chrome"},
        {"msedge.exe", "Msedge"},
        {"chromium", "Chromium"},
        {"NOTEPAD.EXE", "NOTEPAD.EXE"},
        {"notepad.EXE", "Notepad.EXE"},
        {".exe", std::nullopt},
        {"", std::nullopt},
        {"exe", "Exe"},
        {"écrivain", "Écrivain"},
        {"ßtool", "SStool"},
        {"1password", "1password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exe);
        EXPECT_EQ(desktop::app_display_name(c.exe), c.expected);
    }
}

// The destination is named as the doctor knows the application: by its desktop entry, found by the
// window's class (an interpreter's program has the interpreter as its executable), else by the class.
TEST(AppTables, ApplicationNameFromTheDesktopEntries) {
    const char* source = std::getenv("TAVORIN_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    // The second folder does not exist, so the lookup also has to get past a missing directory.
    const std::vector<std::filesystem::path> dirs = {
        std::filesystem::path(source) / "tests/fixtures/applications", "/nonexistent/applications"};
    struct Case {
        std::string_view name;
        std::string_view wm_class;
        std::string_view exe;
        std::optional<std::string> expected;
    };
    // The rows follow the order of fallback: the class against the entries, the executable against
    // the entries, the bare class, then the executable's display name. In the first row the
    // executable alone would give "Python3.11"; the class has to be tried first to reach "Meld".
    const Case cases[] = {
        {"a Python program by its entry's StartupWMClass", "Meld", "python3.11", "Meld"},
        {"the class against the entry's file name, the French name first", "firefox-esr", "firefox-esr",
         "Navigateur web Firefox ESR"},
        {"the class's case aside, the entry's own group only", "Gedit", "gedit", "Éditeur de texte"},
        {"no class: the executable against the file name", "", "gedit", "Éditeur de texte"},
        {"no entry: the window's class", "Mytool", "python3.11", "Mytool"},
        {"no entry, no class: the executable's name", "", "python3.11", "Python3.11"},
        {"nothing to go by", "", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(desktop::application_name(c.wm_class, c.exe, dirs), c.expected);
    }
}

TEST(AppTables, ControlTypeNames) {
    EXPECT_EQ(desktop::control_type_name(50000), "button");
    EXPECT_EQ(desktop::control_type_name(50005), "link");
    EXPECT_EQ(desktop::control_type_name(50020), "text");
    EXPECT_EQ(desktop::control_type_name(50028), "datagrid");
    // 50040 still has a name of its own; the ids just outside the range, 50041 and 49999, and a
    // negative one fall back to "custom".
    EXPECT_EQ(desktop::control_type_name(50040), "app bar");
    EXPECT_EQ(desktop::control_type_name(50041), "custom");
    EXPECT_EQ(desktop::control_type_name(49999), "custom");
    EXPECT_EQ(desktop::control_type_name(-1), "custom");
}

TEST(ClickPoint, ClampsToThePrimaryScreen) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string_view name;
        double x, y;
        desktop::ScreenSize screen;
        // The pixel is rounded with halves away from zero, then held between 0 and size - 1: 50.5
        // gives 51, while -0.5 gives -1 and then 0. NaN and 1e300 need handling before the
        // conversion, since casting such a double to int is undefined. A screen height of 0 counts
        // as 1, which also avoids a division by zero.
        int px, py;
        // The absolute position is pixel * 65535 / size in integer arithmetic, taken from the
        // clamped pixel: 100 * 65535 / 1280 gives 5119. The divisor is the size, not size - 1, so
        // the last pixel of 1280 gives 65483 rather than 65535.
        std::int32_t ax, ay;
    } cases[] = {
        {"inside", 100.4, 50.5, {1280, 800}, 100, 51, 100 * 65535 / 1280, 51 * 65535 / 800},
        {"negative goes to the left edge", -20, 10, {1280, 800}, 0, 10, 0, 10 * 65535 / 800},
        {"past the right edge", 1280, 900, {1280, 800}, 1279, 799, 1279 * 65535 / 1280, 799 * 65535 / 800},
        {"last pixel", 1279, 0, {1280, 800}, 1279, 0, 1279 * 65535 / 1280, 0},
        {"halves away from zero", -0.5, 2.5, {1280, 800}, 0, 3, 0, 3 * 65535 / 800},
        {"nan is zero", nan, nan, {1280, 800}, 0, 0, 0, 0},
        {"huge saturates", 1e300, -1e300, {1280, 800}, 1279, 0, 1279 * 65535 / 1280, 0},
        {"tiny screen counts as one pixel", 5, 5, {1, 0}, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        input::ClickPoint p = input::click_point(c.x, c.y, c.screen);
        EXPECT_EQ(p.x, c.px);
        EXPECT_EQ(p.y, c.py);
        EXPECT_EQ(p.absolute_x, c.ax);
        EXPECT_EQ(p.absolute_y, c.ay);
    }
}

TEST(ClickPoint, ClickAtUsesTheBackendScreen) {
    test::FakeClock clock;
    test::FakeBackend backend(clock);
    backend.screen = {640, 480};
    // The same clamping with the size taken from the backend: 700 on a width of 640 gives 639, and
    // -3 gives 0.
    input::click_at(backend, 700, -3);
    ASSERT_EQ(backend.clicks.size(), 1u);
    EXPECT_EQ(backend.clicks[0], std::make_pair(639, 0));
}

TEST(OpenUrl, OnlyWebLinksUnlessTheCallerNamesTheScheme) {
    test::FakeClock clock;
    test::FakeBackend backend(clock);
    constexpr std::string_view mail[] = {"mailto"};
    struct Case {
        std::string_view url;
        bool with_mail;
        bool opened;
    } cases[] = {
        {"https://app.tavorin.ch/login?x=1", false, true},
        {"HTTP://example.org", false, true},
        {"file:///etc/passwd", false, false},
        {"javascript:alert(1)", false, false},
        {"/usr/bin/xterm", false, false},
        {"-e https://x", false, false},
        {"mailto:doc@example.org", false, false},
        {"mailto:doc@example.org", true, true},
        {"https://x.org/\nother", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The backend is shared by the rows, so the list is emptied for the count below to belong
        // to this row alone.
        backend.launched.clear();
        bool opened =
            c.with_mail ? desktop::open_url(backend, c.url, mail) : desktop::open_url(backend, c.url);
        EXPECT_EQ(opened, c.opened);
        // A refusal must also leave the backend untouched, not just return false.
        EXPECT_EQ(backend.launched.size(), c.opened ? 1u : 0u);
    }
}

TEST(Registry, MicrophoneIsAlwaysAllowed) {
    EXPECT_TRUE(registry::microphone_allowed());
}
