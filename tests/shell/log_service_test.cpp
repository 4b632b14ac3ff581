/*
 * Checks the log on real files in a temporary home: how a size-limited file starts over, which
 * levels and targets are kept, and how the installed service puts both to work for the program's
 * own lines and GLib's. The file tests write through a LogFile and read the path back while that
 * object still exists, so a line has to reach the file without waiting for a close. The service
 * test sets a sink and a filter that outlast the install call, so it clears both before it ends.
 */
#include "shell/log_service.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/storage/files.h"
#include "support/temp_home.h"

using namespace tavorin;

namespace {

std::string read_all(const std::filesystem::path& path) {
    // A file that cannot be read gives a text that no test expects, so a missing agent.log.1 shows
    // up as such in the failure instead of passing for an empty file.
    return files::read(path).value_or("<missing>");
}

void fill(const std::filesystem::path& path, std::size_t size) {
    // The temporary stream closes at the end of the statement, so all bytes are in the file before
    // a LogFile opens it.
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

}  // namespace

// At the limit the file becomes agent.log.1 (replacing an older one): the history before a burst of
// lines stays for support instead of being erased.
TEST(LogFile, SizeRule) {
    struct Case {
        std::string_view name;
        std::size_t existing;  // bytes in agent.log before the service starts
        std::size_t line;      // bytes of the logged line, its line feed included
        std::size_t expected;  // size of the file afterwards
        bool rotated;          // the file holds nothing but the new line, the old bytes are in agent.log.1
    };
    // Worked through with the limit of 2'000'000: 1'999'990 + 30 = 2'000'020 passes it, so the old
    // bytes move away; 1'999'970 + 30 = 2'000'000 only meets it, so the line is appended.
    const Case cases[] = {
        {"line that would pass the limit starts a new file", 1'999'990, 30, 30, true},
        {"line that reaches the limit exactly is appended", 1'999'970, 30, 2'000'000, false},
        {"oversize file found at start is kept as the previous one", 2'500'000, 30, 30, true},
        {"file at the limit found at start is kept as the previous one", 2'000'000, 30, 30, true},
        {"line longer than the limit goes into an empty file", 0, 2'000'100, 2'000'100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        auto path = home.path() / "Logs" / "agent.log";
        auto previous = home.path() / "Logs" / "agent.log.1";
        std::filesystem::create_directories(path.parent_path());
        // Present in each case, so the rows without rotation prove that it is left alone, and the
        // others that it is replaced and not added to.
        std::ofstream(previous) << "older history\n";
        // With 0 there is no agent.log at all, so that row also covers a start without a file.
        if (c.existing > 0) {
            fill(path, c.existing);
        }
        shell::LogFile file(path, 2'000'000);
        ASSERT_TRUE(file.open());
        // write_line adds the line feed itself, so a row of 30 logs 29 letters.
        std::string line(c.line - 1, 'n');
        file.write_line(line);
        std::string content = read_all(path);
        EXPECT_EQ(content.size(), c.expected);
        if (c.rotated) {
            EXPECT_EQ(content, line + "\n");
            EXPECT_EQ(read_all(previous), std::string(c.existing, 'x'));
        } else {
            EXPECT_EQ(read_all(previous), "older history\n");
        }
    }
}

TEST(LogFile, LineAfterAnOversizeLineStartsAFreshFile) {
    test::TempHome home;
    auto path = home.path() / "agent.log";
    shell::LogFile file(path, 2'000'000);
    ASSERT_TRUE(file.open());
    // Nothing is there to move away yet, so the line goes into the empty file although it is too
    // long. With its line feed it takes 2'000'501 bytes, and "next" then finds the file over the
    // limit.
    file.write_line(std::string(2'000'500, 'a'));
    file.write_line("next");
    EXPECT_EQ(read_all(path), "next\n");
    EXPECT_EQ(read_all(home.path() / "agent.log.1").size(), 2'000'501u);
}

TEST(LogFile, MissingFolderIsCreated) {
    test::TempHome home;
    auto path = home.path() / "state" / "TavorinAgent" / "Logs" / "agent.log";
    shell::LogFile file(path, 2'000'000);
    ASSERT_TRUE(file.open());
    file.write_line("first");
    file.write_line("second");
    EXPECT_EQ(read_all(path), "first\nsecond\n");
}

TEST(LogService, LevelsPerTarget) {
    shell::LogConfig config;
    // An entry matches as a prefix: "glib::" covers glib::WebKit as well as glib::Gtk. A quiet
    // target keeps Warn and Error, while the others here start at Info.
    config.quiet_targets = {"tavorin_shell::window", "glib::"};
    struct Case {
        log::Level level;
        std::string_view target;
        bool kept;
    };
    const Case cases[] = {
        {log::Level::Info, "tavorin_agent::flow", true},
        {log::Level::Debug, "tavorin_agent::flow", false},
        {log::Level::Trace, "tavorin_agent", false},
        {log::Level::Info, "tavorin_shell::window", false},
        {log::Level::Warn, "tavorin_shell::window", true},
        {log::Level::Info, "glib::WebKit", false},
        {log::Level::Error, "glib::Gtk", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + std::string(log::level_name(c.level)));
        EXPECT_EQ(shell::keeps(config, c.level, c.target), c.kept);
    }
}

TEST(LogService, WritesFormattedLinesAndGlibWarnings) {
    test::TempHome home;
    shell::LogConfig config;
    config.dir = home.path() / "Logs";
    config.quiet_targets = {"glib::"};
    ASSERT_TRUE(shell::install_log_service(config));
    log::info("tavorin_agent::setup", "setup window opened");
    log::debug("tavorin_agent::setup", "not kept");
    // GLib's domain Gtk becomes the target glib::Gtk. That target is quiet, so of these two the
    // warning is kept and the message is dropped.
    g_log("Gtk", G_LOG_LEVEL_WARNING, "a widget warning");
    g_log("Gtk", G_LOG_LEVEL_MESSAGE, "a widget message");
    // Without this, later tests in the same process would still log through this test's sink.
    log::set_sink(nullptr);
    log::set_filter(nullptr);

    std::string content = read_all(home.path() / "Logs" / "agent.log");
    EXPECT_NE(content.find("][tavorin_agent::setup][INFO] setup window opened\n"), std::string::npos)
        << content;
    EXPECT_NE(content.find("][glib::Gtk][WARN] a widget warning\n"), std::string::npos) << content;
    EXPECT_EQ(content.find("not kept"), std::string::npos);
    EXPECT_EQ(content.find("a widget message"), std::string::npos);
}
