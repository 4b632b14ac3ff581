/*
 * Checks the file through which the bridge's port and token are handed over: its exact text, how
 * strictly it is parsed, where it lies and who may read it. The path tests run under a temporary
 * HOME, so they leave the user's own file alone. The last test fixes the texts that bridge errors
 * show.
 */
#include "web-bridge/bridge_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/storage/files.h"
#include "support/temp_home.h"

namespace tavorin::bridge {
namespace {

const std::string token(64, 'a');

TEST(BridgeFile, WrittenAsFourLinesWithoutFinalLineFeed) {
    EXPECT_EQ(format_bridge_file({51234, token}), "{\n  \"port\": 51234,\n  \"token\": \"" + token + "\"\n}");
}

TEST(BridgeFile, ReadingIsStrict) {
    struct Case {
        std::string_view name;
        std::string text;
        std::optional<BridgeFile> expected;  // none: Protocol
    };
    // The port must be a number from 0 to 65535: both ends are accepted, 70000 and -1 are not.
    // Unknown keys are ignored but a repeated one is refused, and after the value only white space
    // may follow. The array form takes port and token by position.
    const Case cases[] = {
        {"as written", format_bridge_file({8080, token}), BridgeFile{8080, token}},
        {"extra key", R"({"port": 1, "token": "t", "pid": 7})", BridgeFile{1, "t"}},
        {"array form", R"([65535, "t"])", BridgeFile{65535, "t"}},
        {"white space after", "{\"port\": 0, \"token\": \"t\"}\n \t", BridgeFile{0, "t"}},
        {"no token", R"({"port": 1})", std::nullopt},
        {"no port", R"({"token": "t"})", std::nullopt},
        {"port above 65535", R"({"port": 70000, "token": "t"})", std::nullopt},
        {"negative port", R"({"port": -1, "token": "t"})", std::nullopt},
        {"port as text", R"({"port": "80", "token": "t"})", std::nullopt},
        {"token as number", R"({"port": 80, "token": 5})", std::nullopt},
        {"key twice", R"({"port": 1, "port": 2, "token": "t"})", std::nullopt},
        {"trailing data", R"({"port": 1, "token": "t"} x)", std::nullopt},
        {"array of one", R"([1])", std::nullopt},
        {"not JSON", "port=1", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = parse_bridge_file(c.text);
        if (c.expected) {
            ASSERT_TRUE(file.has_value()) << file.error().display();
            EXPECT_EQ(*file, *c.expected);
        } else {
            ASSERT_FALSE(file.has_value());
            // Every refusal is of one kind, whatever was wrong with the text, and must have
            // something to show.
            EXPECT_EQ(file.error().kind, BridgeError::Kind::Protocol);
            EXPECT_FALSE(file.error().display().empty());
        }
    }
}

TEST(BridgeFile, PathIsInTheConfigFolder) {
    test::TempHome home;
    EXPECT_EQ(server::bridge_file_path(), home.path() / ".config/TavorinAgent/web-bridge.json");
    // Declared after home, so it is destroyed first and gives back the temporary HOME before home
    // restores the real one. With no HOME and no XDG_CONFIG_HOME there is no path to give.
    test::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(server::bridge_file_path(), std::nullopt);
}

TEST(BridgeFile, MissingFileIsNotConnected) {
    test::TempHome home;
    auto file = read_bridge_file(home.path() / "absent.json");
    ASSERT_FALSE(file.has_value());
    // An absent file is the normal state while no bridge runs, so it must differ from the Protocol
    // error of an unreadable text.
    EXPECT_EQ(file.error(), BridgeError::not_connected());
}

// The token lets whoever reads it drive the extension, which reads and writes patient records.
TEST(BridgeFile, OnlyTheUserCanReadItAndAPlantedLinkIsNotFollowed) {
    test::TempHome home;
    auto path = *server::bridge_file_path();
    std::filesystem::create_directories(path.parent_path());
    ::chmod(path.parent_path().c_str(), 0755);
    // The link's target has known content, so a write that went through the link would show. The
    // folder starts at 0755, so the 0700 seen later must come from the write.
    auto elsewhere = home.path() / "elsewhere.json";
    { std::ofstream(elsewhere) << "untouched"; }
    std::filesystem::create_symlink(elsewhere, path);

    ASSERT_TRUE(server::write_bridge_file(path, {4242, token}).has_value());

    struct stat info {};
    // lstat looks at the path itself. With stat, a link that was still there would pass as the
    // regular file behind it.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(files::read(elsewhere), "untouched");
    EXPECT_EQ(read_bridge_file(path).value(), (BridgeFile{4242, token}));
}

TEST(BridgeError, DisplayTexts) {
    struct Case {
        BridgeError error;
        std::string_view text;
    };
    // The first three have fixed texts, while rejected and protocol show the text they were given
    // without adding to it.
    const Case cases[] = {
        {BridgeError::not_connected(), "the browser extension is not connected"},
        {BridgeError::disconnected(), "the browser extension disconnected"},
        {BridgeError::timeout(), "the browser extension did not answer in time"},
        {BridgeError::rejected("rejected"), "rejected"},
        {BridgeError::protocol("missing status"), "missing status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.display(), c.text);
    }
}

}  // namespace
}  // namespace tavorin::bridge
