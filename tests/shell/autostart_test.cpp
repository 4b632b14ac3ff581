#include "shell/autostart.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/storage/files.h"
#include "shell/desktop_entry.h"
#include "support/temp_home.h"

using namespace tavorin;

TEST(Autostart, EnableDisableQuery) {
    test::TempHome home;
    shell::Autostart service({.app_name = "Tavorin Agent", .program = "/opt/tavorin/tavorin-agent"});
    EXPECT_EQ(service.entry_path(), home.path() / ".config" / "autostart" / "tavorin-agent.desktop");
    EXPECT_EQ(service.is_enabled(), false);

    ASSERT_TRUE(service.enable());
    EXPECT_EQ(service.is_enabled(), true);
    std::string entry = files::read(service.entry_path()).value_or("");
    EXPECT_NE(entry.find("Name=Tavorin Agent\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("Exec=/opt/tavorin/tavorin-agent\n"), std::string::npos) << entry;

    ASSERT_TRUE(service.enable());  // renewing an existing entry is fine
    ASSERT_TRUE(service.disable());
    EXPECT_EQ(service.is_enabled(), false);
    EXPECT_TRUE(service.disable()) << "disabling twice is not an error";
}

TEST(Autostart, EntrySwitchedOffByTheDesktopCountsAsDisabled) {
    struct Case {
        std::string_view name;
        std::string_view extra;
        bool enabled;
    };
    const Case cases[] = {
        {"plain entry", "", true},
        {"hidden", "Hidden=true\n", false},
        {"switched off in the session settings", "X-GNOME-Autostart-enabled=false\n", false},
        {"switched on explicitly", "X-GNOME-Autostart-enabled=true\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        shell::Autostart service({.app_name = "Tavorin Agent", .program = "/usr/bin/tavorin-agent"});
        std::filesystem::create_directories(service.entry_path().parent_path());
        std::ofstream(service.entry_path()) << "[Desktop Entry]\nType=Application\nName=Tavorin Agent\n"
                                               "Exec=/usr/bin/tavorin-agent\n"
                                            << c.extra;
        EXPECT_EQ(service.is_enabled(), c.enabled);
    }
}

TEST(Autostart, UnreadableEntryIsAnError) {
    test::TempHome home;
    shell::Autostart service({.app_name = "Tavorin Agent", .program = "/usr/bin/tavorin-agent"});
    std::filesystem::create_directories(service.entry_path());  // a folder where the file should be
    EXPECT_FALSE(service.is_enabled().has_value());
    EXPECT_FALSE(service.enable().has_value());
}

TEST(DesktopEntry, ExecQuotingKeepsThePathWhole) {
    struct Case {
        std::string_view argument;
        std::string_view quoted;
    };
    const Case cases[] = {
        {"/usr/bin/tavorin-agent", "/usr/bin/tavorin-agent"},
        {"/home/a b/agent", "\"/home/a b/agent\""},
        {"/tmp/$HOME/x", "\"/tmp/\\$HOME/x\""},
        {"/tmp/100%/x", "\"/tmp/100%%/x\""},
        {"/tmp/say\"hi\"", "\"/tmp/say\\\"hi\\\"\""},
        {"/tmp/`id`", "\"/tmp/\\`id\\`\""},
        {"", "\"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(shell::desktop_entry::quote_exec_argument(c.argument), c.quoted);
    }
    EXPECT_EQ(shell::desktop_entry::exec_line("/a b/agent", {"--x"}, "%u"), "\"/a b/agent\" --x %u");
}

TEST(DesktopEntry, PathWithSpecialCharactersSurvivesTheKeyFile) {
    test::TempHome home;
    shell::Autostart service({.app_name = "Tavorin Agent", .program = "/home/dr x/100% $bin/tavorin-agent"});
    ASSERT_TRUE(service.enable());
    std::string entry = files::read(service.entry_path()).value_or("");
    // The key file escapes the backslashes of the Exec escapes once more.
    EXPECT_NE(entry.find("Exec=\"/home/dr x/100%% \\\\$bin/tavorin-agent\"\n"), std::string::npos) << entry;
}
