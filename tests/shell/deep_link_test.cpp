/*
 * Covers both ends of the agent's own links: picking them out of the program's arguments, and
 * registering the program as their handler for the desktop. The first is a table of argument lists
 * with the links expected and the number of log lines for what was dropped. The second starts from
 * a user's existing list of defaults and checks that only the agent's line in it changes.
 */
#include "shell/deep_link.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/storage/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

using namespace tavorin;

TEST(DeepLink, OnlyLinksOfTheAgentSchemePass) {
    struct Case {
        std::string_view name;
        std::vector<std::string> arguments;
        std::vector<std::string> links;
        std::size_t warnings;
    };
    const Case cases[] = {
        {"setup link", {"tavorin-agent://setup"}, {"tavorin-agent://setup"}, 0},
        {"callback keeps its query",
         {"tavorin-agent://auth/callback?code=a%20b&state=s"},
         {"tavorin-agent://auth/callback?code=a%20b&state=s"},
         0},
        {"scheme in capitals is written back in lower case",
         {"TAVORIN-Agent://setup"},
         {"tavorin-agent://setup"},
         0},
        {"other schemes and options are dropped",
         {"--gapplication-service", "https://evil.example/x", "file:///etc/passwd", "tavorin-agent://setup"},
         {"tavorin-agent://setup"},
         3},
        {"a look-alike scheme is no link", {"tavorin-agent-x://setup", "xtavorin-agent://setup"}, {}, 2},
        {"the bare scheme is no link", {"tavorin-agent:"}, {}, 1},
        {"nothing", {}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case, so lines logged by an earlier one do not count.
        test::LogCapture capture;
        EXPECT_EQ(shell::deep_link::links_of(c.arguments, {"tavorin-agent"}), c.links);
        // One line per dropped argument: in the mixed case four go in, one link comes out and
        // three are logged.
        EXPECT_EQ(capture.lines().size(), c.warnings);
        EXPECT_FALSE(capture.contains("evil")) << "a dropped argument is never logged";
    }
}

TEST(DeepLink, RegistrationKeepsTheUsersOtherDefaults) {
    test::TempHome home;
    // With the variable unset, the desktop entry goes to .local/share under the temporary home,
    // where it is read below.
    test::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    auto config = home.path() / ".config";
    std::filesystem::create_directories(config);
    // The list already holds a comment, a foreign default, a second section and an older handler
    // for the agent's scheme, so both keeping and replacing are put to the test.
    std::ofstream(config / "mimeapps.list") << "# mine\n[Default Applications]\ntext/html=firefox.desktop\n"
                                               "x-scheme-handler/tavorin-agent=old.desktop\n\n"
                                               "[Added Associations]\nimage/png=gimp.desktop;\n";
    ASSERT_TRUE(shell::deep_link::register_schemes({.desktop_id = "ch.tavorin.agent.desktop",
                                                    .app_name = "Tavorin Agent",
                                                    .program = "/opt/t agent/tavorin-agent"},
                                                   {"tavorin-agent"}));

    std::string list = files::read(config / "mimeapps.list").value_or("");
    EXPECT_NE(list.find("# mine"), std::string::npos) << list;
    EXPECT_NE(list.find("text/html=firefox.desktop"), std::string::npos) << list;
    EXPECT_NE(list.find("image/png=gimp.desktop;"), std::string::npos) << list;
    EXPECT_NE(list.find("x-scheme-handler/tavorin-agent=ch.tavorin.agent.desktop"), std::string::npos)
        << list;
    // The old handler must be replaced; left beside the new one it could still be the one that
    // opens.
    EXPECT_EQ(list.find("old.desktop"), std::string::npos) << list;

    std::string entry =
        files::read(home.path() / ".local/share/applications/ch.tavorin.agent.desktop").value_or("");
    // The space in the path calls for quotes, while %u stays outside them so that the link is
    // filled in.
    EXPECT_NE(entry.find("Exec=\"/opt/t agent/tavorin-agent\" %u\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/tavorin-agent;\n"), std::string::npos) << entry;
}
