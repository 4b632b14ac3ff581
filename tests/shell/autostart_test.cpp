/*
 * Drives the autostart service against a temporary home and reads back the desktop entry it
 * writes, its rights and its answer to whether it is enabled. That answer has three outcomes: yes,
 * no, or an error when the entry cannot be read. The last tests cover the quoting of the Exec
 * line, first as plain functions and then through a whole entry, where the key file's own escaping
 * comes on top.
 */
#include "shell/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/storage/files.h"
#include "shell/desktop_entry.h"
#include "support/temp_home.h"

using namespace tavorin;

TEST(Autostart, EnableDisableQuery) {
    test::TempHome home;
    shell::Autostart service({.app_name = "Tavorin Agent", .program = "/opt/tavorin/tavorin-agent"});
    EXPECT_EQ(service.entry_path(), home.path() / ".config" / "autostart" / "tavorin-agent.desktop");
    // Comparing with false asks for a real answer; an error result would not be equal to it.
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

// Under a umask that lets the group write, the entry is 0644 and a folder made for it 0700: nobody
// else can change what starts at the user's log-on. An existing folder keeps its own rights.
TEST(Autostart, EntryIsTheUsersAloneWhateverTheUmask) {
    struct Case {
        std::string_view name;
        mode_t umask;
        bool folder_made;
    };
    for (const Case& c : {Case{"group may write", 002, true}, Case{"nobody else may read", 077, true},
                          Case{"the folder exists", 002, false}}) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        shell::Autostart service({.app_name = "Tavorin Agent", .program = "/opt/tavorin/tavorin-agent"});
        auto folder = service.entry_path().parent_path();
        if (!c.folder_made) {
            std::filesystem::create_directories(folder);
            // Set outright, so the umask of whoever runs the tests does not decide the folder's
            // rights.
            std::filesystem::permissions(folder, std::filesystem::perms(0755));
        }
        // The umask belongs to the whole process, so it is put back right after the call and
        // before an assertion can leave the test.
        mode_t before = ::umask(c.umask);
        auto enabled = service.enable();
        ::umask(before);
        ASSERT_TRUE(enabled) << enabled.error();
        auto mode = [](const std::filesystem::path& path) {
            return static_cast<unsigned>(std::filesystem::status(path).permissions());
        };
        // A file created with 0666 would come out as 0664 under 002 and as 0600 under 077, so 0644
        // in each case shows that the umask does not decide.
        EXPECT_EQ(mode(service.entry_path()), 0644u);
        // A folder created with 0777 would be 0775 under umask 002; 0700 shows tighter rights were
        // asked for.
        EXPECT_EQ(mode(folder), c.folder_made ? 0700u : 0755u);
        EXPECT_EQ(mode(folder.parent_path()), c.folder_made ? 0700u : 0755u) << "~/.config, made for it too";
    }
}

TEST(Autostart, EntrySwitchedOffByTheDesktopCountsAsDisabled) {
    struct Case {
        std::string_view name;
        std::string_view extra;
        bool enabled;
    };
    // The last case shows that it is the value of the key and not its presence that switches the
    // entry off.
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
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before is_enabled reads it.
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
    // The state cannot be told here, so the result must carry no value rather than a "no".
    EXPECT_FALSE(service.is_enabled().has_value());
    EXPECT_FALSE(service.enable().has_value());
}

TEST(DesktopEntry, ExecQuotingKeepsThePathWhole) {
    struct Case {
        std::string_view argument;
        std::string_view quoted;
    };
    // A space, $, %, a double quote or a backtick puts the argument in quotes. Inside them $, the
    // quote and the backtick get a backslash, while % is doubled because a single one starts a
    // field code. An empty argument becomes a pair of quotes, or it would vanish from the line.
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
    // The field code must stay outside the quoting with its single %, or the launcher would pass
    // it on as text.
    EXPECT_EQ(shell::desktop_entry::exec_line("/a b/agent", {"--x"}, "%u"), "\"/a b/agent\" --x %u");
}

TEST(DesktopEntry, PathWithSpecialCharactersSurvivesTheKeyFile) {
    test::TempHome home;
    shell::Autostart service({.app_name = "Tavorin Agent", .program = "/home/dr x/100% $bin/tavorin-agent"});
    // The $ becomes \$ for the Exec line and \\$ in the key file, which the literal below spells
    // with four backslashes. The doubled % holds no backslash and stays as it is.
    ASSERT_TRUE(service.enable());
    std::string entry = files::read(service.entry_path()).value_or("");
    // The key file escapes the backslashes of the Exec escapes once more.
    EXPECT_NE(entry.find("Exec=\"/home/dr x/100%% \\\\$bin/tavorin-agent\"\n"), std::string::npos) << entry;
}
