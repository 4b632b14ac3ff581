/*
 * Checks the diagnostics code from log lines up to user actions: taking the tail of a log file,
 * building the summary and the copied text, configuring the log, then copying or opening on
 * request. The action tests go through a fake whose callbacks record what they are given and
 * answer as the test has set them. Some of those actions clear their notice from another thread,
 * so the fake's records share a mutex and the tests poll for the clearing before they look at it.
 * Tests that touch the log folder create a temporary home first, because the folder is looked up
 * when the code runs. The last test ends its process and so runs in a child.
 */
#include "app/main/diagnostics.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "app/dictation/modes.h"
#include "shell/panic.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

using namespace tavorin;
using namespace tavorin::main;

namespace {

// Creates the missing parent folders first, since a stream can't create them and would write
// nothing. The stream is a temporary that closes at the end of its statement, so the bytes are on
// disk when this returns; binary mode keeps "\r\n" as given.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

TEST(Diagnostics, TailLines) {
    struct Case {
        std::string_view name;
        std::string_view content;
        std::size_t n;
        std::string_view tail;
    };
    // The result has no final line feed, but counts empty lines inside: the last two lines of
    // "a\n\nb\n" are "" and "b", joined as "\nb". The accents case holds U+FFFD itself, encoded as
    // ef bf bd. It is valid UTF-8, so looking for replacement characters after a lossy decoding
    // would wrongly reject this file.
    const Case cases[] = {
        {"last two", "a\nb\nc\n", 2, "b\nc"},
        {"fewer lines than asked", "a\nb", 5, "a\nb"},
        {"final line feed makes no empty line", "a\nb\n", 1, "b"},
        {"empty lines inside are kept", "a\n\nb\n", 2, "\nb"},
        {"carriage returns stay", "a\r\nb\r\n", 1, "b\r"},
        {"empty file", "", 3, ""},
        {"zero lines", "a\nb\n", 0, ""},
        {"invalid UTF-8 gives nothing", "ok\n\xff\xfe\n", 1, ""},
        {"valid accents", "caf\xc3\xa9\n\xef\xbf\xbd\n", 2, "caf\xc3\xa9\n\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each case, so no f.log is left over from the case before.
        test::TempHome home;
        write_file(home.path() / "f.log", c.content);
        EXPECT_EQ(diagnostics::tail_lines(home.path() / "f.log", c.n), c.tail);
    }
    // A missing file gives the same empty text as an empty one, with no exception, so callers need
    // no check of their own.
    test::TempHome home;
    EXPECT_EQ(diagnostics::tail_lines(home.path() / "missing.log", 3), "");
}

TEST(Diagnostics, OnlyTheEndOfALargeFileIsRead) {
    test::TempHome home;
    auto file = home.path() / "insertions.jsonl";
    {
        // Bytes that are not UTF-8 at the start, far before the end: read, they would void the copy.
        std::ofstream out(file, std::ios::binary);
        // The end of the block closes the stream, so these bytes are written out before the file
        // is stretched.
        out << "\xff\xfe broken\n";
    }
    std::filesystem::resize_file(file, 256ull << 20);  // a hole: large, and no disk used
    {
        // Append mode is needed here: opening for plain output would cut the file back to zero
        // bytes and lose both the bad start and the hole.
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out << "\nfirst\n" << std::string(100, 'x') << "\nsecond\nthird\n";
    }
    EXPECT_EQ(diagnostics::tail_lines(file, 2), "second\nthird");
    // A line cut by the window's start is left out, never given in part.
    EXPECT_EQ(diagnostics::tail_lines(file, 5, 20), "second\nthird");
    // "second\nthird\n" is 7 + 6 = 13 bytes, so this window starts exactly on the "s". The line is
    // whole and must be kept, which can't be told from the window alone: the byte before it has to
    // be known to be a line feed.
    EXPECT_EQ(diagnostics::tail_lines(file, 5, 13), "second\nthird");
    // One byte less and the window starts at "econd", so that line is dropped and "third" is the
    // first whole one.
    EXPECT_EQ(diagnostics::tail_lines(file, 5, 12), "third");
    // The window holds "hird\n", the end of one line and no whole line, so nothing is left
    // although five lines were asked for.
    EXPECT_EQ(diagnostics::tail_lines(file, 5, 5), "");
}

TEST(Diagnostics, StartSummary) {
    struct Case {
        std::string_view name;
        diagnostics::ConfigFacts facts;
        std::string_view summary;
    };
    // "signed in" is true only when the transcriber is exactly "tavorin" and the token is not
    // empty. Each half is tested alone: an empty token with the right transcriber, and a token
    // with "Tavorin", which shows that case matters. The fields a case leaves out show the
    // defaults, such as prod and mock.
    const Case cases[] = {
        {"defaults",
         {},
         "Tavorin Agent 0.1.0 · linux x86_64 · environment prod · signed in: false · transcriber: mock · "
         "keepAudio: true · accessibility: true"},
        {"signed in on staging",
         {.environment = "staging", .transcriber = "tavorin", .api_token = "tok", .keep_audio = false},
         "Tavorin Agent 0.1.0 · linux x86_64 · environment staging · signed in: true · transcriber: tavorin "
         "· "
         "keepAudio: false · accessibility: true"},
        {"empty token is not signed in",
         {.transcriber = "tavorin", .api_token = ""},
         "Tavorin Agent 0.1.0 · linux x86_64 · environment prod · signed in: false · transcriber: tavorin · "
         "keepAudio: true · accessibility: true"},
        {"token with another transcriber is not signed in",
         {.transcriber = "Tavorin", .api_token = "tok"},
         "Tavorin Agent 0.1.0 · linux x86_64 · environment prod · signed in: false · transcriber: Tavorin · "
         "keepAudio: true · accessibility: true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(diagnostics::start_summary(c.facts), c.summary);
    }
}

TEST(Diagnostics, StartLineNeverCarriesTheToken) {
    test::LogCapture capture;
    diagnostics::log_start({.transcriber = "tavorin", .api_token = "secret-token-123"});
    // Exactly one line, so the check for the token below covers everything the start has logged.
    // It stops the test if it fails.
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.contains("[tavorin_agent::diagnostics][INFO] start: Tavorin Agent 0.1.0"));
    EXPECT_FALSE(capture.contains("secret-token-123"));
}

TEST(Diagnostics, TextLayout) {
    test::TempHome home;
    auto dir = home.path() / "Logs";
    std::string insertions;
    // Twelve lines are fewer than the 30 the section may hold, so all of them must appear, in file
    // order.
    for (int i = 1; i <= 12; ++i) {
        insertions += "{\"n\":" + std::to_string(i) + "}\n";
    }
    write_file(dir / "insertions.jsonl", insertions);
    write_file(dir / "agent.log", "one\ntwo\n");

    std::string text = diagnostics::diagnostics_text("SUMMARY", std::nullopt, dir);
    // Each tail comes without its final line feed and the layout adds its own, which is why the
    // last one is cut from the insertions before "\n" is put back. An empty line separates the two
    // sections.
    std::string expected =
        "SUMMARY · SpeechMike: none\n\n== agent.log (last 300 lines) ==\none\ntwo\n\n"
        "== insertions.jsonl (last 30) ==\n" +
        insertions.substr(0, insertions.size() - 1) + "\n";
    EXPECT_EQ(text, expected);

    // The microphone is left out too, even though one is given here: its part is added only along
    // with the log sections.
    EXPECT_EQ(diagnostics::diagnostics_text("SUMMARY", "SpeechMike III", std::nullopt), "SUMMARY")
        << "without a log folder only the summary";
    // A folder that doesn't exist still gets both headings with empty bodies, so the text has the
    // same shape whether or not there are logs.
    EXPECT_EQ(diagnostics::diagnostics_text("S", "SpeechMike III", home.path() / "none"),
              "S · SpeechMike: SpeechMike III\n\n== agent.log (last 300 lines) ==\n\n\n"
              "== insertions.jsonl (last 30) ==\n\n");
}

TEST(Diagnostics, LogPluginConfiguration) {
    test::TempHome home;
    // Must come after the temporary home is created, as the folder expected below lies inside it.
    shell::LogConfig config = diagnostics::log_plugin();
    EXPECT_EQ(config.max_file_size, 2'000'000u);
    EXPECT_EQ(config.file_name, "agent");
    EXPECT_EQ(config.dir, home.path() / ".local/state/TavorinAgent/Logs");
    // The threshold depends on the target: the agent's own lines are kept from Info up, while Info
    // from the shell or from glib is dropped and a shell warning still gets through.
    EXPECT_TRUE(shell::keeps(config, log::Level::Info, "tavorin_agent::flow"));
    EXPECT_FALSE(shell::keeps(config, log::Level::Debug, "tavorin_agent::flow"));
    EXPECT_FALSE(shell::keeps(config, log::Level::Info, "tavorin_shell::webview"));
    EXPECT_TRUE(shell::keeps(config, log::Level::Warn, "tavorin_shell::window"));
    EXPECT_FALSE(shell::keeps(config, log::Level::Info, "glib::WebKit"));
}

namespace {

// The widget as the support actions see it: free or busy, and the phases shown and cleared.
struct FakeAgent {
    std::mutex mutex;
    bool clipboard_free = true;
    bool free = true;
    int copies = 0;
    std::string copied;
    std::string opened;
    bool opens = true;  // false: no application opens a folder
    std::optional<std::string> structure;
    std::vector<AgentPhase> shown;
    std::vector<AgentPhase> cleared;

    diagnostics::Support support() {
        return {
            .copy_text =
                [this](const std::string& text) {
                    std::lock_guard lock(mutex);
                    // Counted before the clipboard is looked at, so a refused copy is still seen
                    // as one attempt, while the copied text stays empty.
                    ++copies;
                    if (clipboard_free) {
                        copied = text;
                    }
                    return clipboard_free;
                },
            .show_if_free =
                [this](const AgentPhase& phase) {
                    std::lock_guard lock(mutex);
                    if (free) {
                        shown.push_back(phase);
                    }
                    return free;
                },
            .clear_if_still =
                [this](const AgentPhase& phase) {
                    std::lock_guard lock(mutex);
                    // Records the request without comparing it to what is shown, so tests can
                    // check which phase the code asked to clear.
                    cleared.push_back(phase);
                    return true;
                },
            .device_name = [] { return std::optional<std::string>(); },
            .open_url =
                [this](const std::string& url) {
                    opened = url;
                    return opens;
                },
            .config = [] { return diagnostics::ConfigFacts{}; },
            .describe_front_window = [this] { return structure; },
        };
    }
    std::size_t cleared_count() {
        std::lock_guard lock(mutex);
        return cleared.size();
    }
};

// Short enough for the timer to run out during a test, yet not zero, so the notice still goes
// through its wait.
const diagnostics::Timing kShort{.notice = std::chrono::milliseconds(5)};

// Polls for about two seconds at most (400 waits of 5 ms) and returns as soon as the count is
// reached. The count is read again at the end, so a clearing during the last wait is not missed.
bool wait_cleared(FakeAgent& agent, std::size_t count) {
    for (int i = 0; i < 400 && agent.cleared_count() < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return agent.cleared_count() >= count;
}

}  // namespace

TEST(Diagnostics, CopyNoticeOnlyForACopyThatHappenedAndClearedOnlyIfStillShown) {
    struct Case {
        std::string_view name;
        bool clipboard_free;
        bool widget_free;
        std::optional<AgentPhase> notice;  // none: nothing shown and no timer
        std::string_view logged;
    };
    const Case cases[] = {
        {"copied", true, true, AgentPhase::done("Diagnostics copiés"),
         "[tavorin_agent::diagnostics][INFO] diagnostics copied to the clipboard"},
        {"copied while a dictation is transcribed: no notice, no timer", true, false, std::nullopt,
         "[INFO] diagnostics copied to the clipboard"},
        {"clipboard busy: no claim that it was copied", false, true,
         AgentPhase::notice("Diagnostics non copiés : presse-papiers occupé"),
         "[tavorin_agent::diagnostics][WARN] diagnostics not copied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        test::LogCapture capture;
        FakeAgent agent;
        agent.clipboard_free = c.clipboard_free;
        agent.free = c.widget_free;
        diagnostics::copy_diagnostics(agent.support(), kShort);
        // Read without waiting: the copy and the notice are done before the call returns, and only
        // the clearing comes later.
        EXPECT_EQ(agent.copies, 1);
        EXPECT_EQ(agent.copied.starts_with("Tavorin Agent 0.1.0"), c.clipboard_free);
        EXPECT_TRUE(capture.contains(c.logged)) << capture.all();
        // The failure line reads "diagnostics not copied", which doesn't contain "diagnostics
        // copied", so this one search tells the two outcomes apart.
        EXPECT_EQ(capture.contains("diagnostics copied"), c.clipboard_free);
        if (c.notice) {
            EXPECT_EQ(agent.shown, std::vector<AgentPhase>{*c.notice});
            ASSERT_TRUE(wait_cleared(agent, 1));
            // Only that notice goes back to Idle: a card or a sign-in shown meanwhile is kept.
            EXPECT_EQ(agent.cleared, std::vector<AgentPhase>{*c.notice});
        } else {
            // Something that must not happen can't be waited for, so this allows eight times the 5
            // ms notice for a stray timer to show itself.
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            EXPECT_TRUE(agent.shown.empty());
            EXPECT_EQ(agent.cleared_count(), 0u) << "no timer when the widget was busy";
        }
    }
}

TEST(Diagnostics, TheMenusCopyReadsTheLogsOffTheCallersThread) {
    test::TempHome home;
    FakeAgent agent;
    diagnostics::Support support = agent.support();
    std::mutex mutex;
    std::optional<std::thread::id> copied_on;
    // Replaces just the copy callback; the others still record into the agent. It refers to locals
    // of this test, so the test must not end before the background copy has run.
    support.copy_text = [&](const std::string&) {
        std::lock_guard lock(mutex);
        copied_on = std::this_thread::get_id();
        return true;
    };
    diagnostics::copy_diagnostics_in_background(support, kShort);
    // The clearing is the last step, after the copy and the notice, so once it is seen both
    // earlier results are there to check.
    ASSERT_TRUE(wait_cleared(agent, 1));
    std::lock_guard lock(mutex);
    ASSERT_TRUE(copied_on.has_value());
    // The calling thread is still alive, so its id can't have been reused for the background one
    // and a difference proves another thread.
    EXPECT_NE(*copied_on, std::this_thread::get_id());
    EXPECT_EQ(agent.shown, std::vector<AgentPhase>{AgentPhase::done("Diagnostics copiés")});
}

TEST(Diagnostics, WindowStructureCopy) {
    // Has accents, an empty line, indentation and a final line feed, so any trimming or
    // re-encoding on the way to the clipboard would show.
    const std::string dump = "Fenêtre : Dossier patient \u00b7 processus : firefox\n\n  Edit \"Motif\"\n";
    struct Case {
        std::string_view name;
        std::optional<std::string> structure;
        bool clipboard_free;
        bool widget_free;
        std::optional<AgentPhase> notice;
        std::string_view logged;
    } cases[] = {
        {"copied, then the notice cleared", dump, true, true, AgentPhase::done("Structure copiée"),
         "copied: true"},
        {"copied, widget busy", dump, true, false, std::nullopt, "copied: true"},
        {"unreadable: nothing copied", std::nullopt, true, true, AgentPhase::done("Structure illisible"),
         "copied: false"},
        {"clipboard busy: no claim that it was copied", dump, false, true,
         AgentPhase::notice("Structure non copiée : presse-papiers occupé"), "copied: false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture capture;
        FakeAgent agent;
        agent.structure = c.structure;
        agent.clipboard_free = c.clipboard_free;
        agent.free = c.widget_free;
        modes::copy_window_structure_thread(agent.support(), {.notice = std::chrono::milliseconds(1)});
        // With no structure the clipboard isn't even tried, so what the user had copied before is
        // not replaced.
        EXPECT_EQ(agent.copies, c.structure ? 1 : 0);
        EXPECT_EQ(agent.copied, c.structure && c.clipboard_free ? dump : "")
            << "the text goes to the clipboard as it was read";
        EXPECT_EQ(agent.shown, c.notice ? std::vector<AgentPhase>{*c.notice} : std::vector<AgentPhase>{});
        // No polling here: the call waits out its notice and clears it before returning. With a
        // busy widget both lists are empty, so nothing may be cleared either.
        EXPECT_EQ(agent.cleared, agent.shown) << "cleared in this thread, and only the notice it showed";
        EXPECT_TRUE(
            capture.contains("[tavorin_agent::modes][INFO] window structure " + std::string(c.logged)));
    }
}

TEST(Diagnostics, OpenLogFolderAsAFileAddress) {
    struct Case {
        std::string path;
        std::string url;
    };
    // Slashes stay, and other special bytes are escaped one by one: "ë" is two bytes in UTF-8 and
    // becomes %C3%AB. Left as they are, "#" and "?" would end the path and "%" would start an
    // escape.
    const Case cases[] = {
        {"/home/weber/.local/state/TavorinAgent/Logs", "file:///home/weber/.local/state/TavorinAgent/Logs"},
        {"/home/dr weber/Logs", "file:///home/dr%20weber/Logs"},
        {"/home/zoë/a#b?c%d", "file:///home/zo%C3%AB/a%23b%3Fc%25d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(diagnostics::file_url(c.path), c.url);
    }

    test::TempHome home;
    FakeAgent agent;
    diagnostics::open_log_folder(agent.support());
    EXPECT_EQ(agent.opened, diagnostics::file_url(home.path() / ".local/state/TavorinAgent/Logs"));
    EXPECT_TRUE(agent.opened.starts_with("file:///"));
    EXPECT_TRUE(agent.shown.empty()) << "an opened folder needs no card";

    // Nothing opens folders here: the card gives the folder's path, to copy.
    FakeAgent no_opener;
    no_opener.opens = false;
    diagnostics::open_log_folder(no_opener.support());
    // Stops the test when there is no card, since the lines below read the first one.
    ASSERT_EQ(no_opener.shown.size(), 1u);
    EXPECT_EQ(no_opener.shown[0].kind, AgentPhase::Kind::Failed);
    EXPECT_EQ(no_opener.shown[0].copy_text, (home.path() / ".local/state/TavorinAgent/Logs").string());
    EXPECT_NE(no_opener.shown[0].text.find("dossier des journaux"), std::string::npos)
        << no_opener.shown[0].text;

    // Declared after the temporary home, so it is undone first, while that home still exists.
    test::ScopedEnv no_home("HOME", std::nullopt);
    FakeAgent nowhere;
    diagnostics::open_log_folder(nowhere.support());
    EXPECT_EQ(nowhere.opened, "") << "an unknown folder opens nothing";
}

TEST(DiagnosticsDeathTest, CrashHookLogsThenRunsThePreviousHook) {
    // The block runs in a child process, so its hook, its sink and the exit don't reach the other
    // tests. Only the child's stderr and exit code can be checked, which is why both the sink and
    // the earlier hook print there.
    EXPECT_EXIT(
        {
            shell::set_panic_hook(
                [](const shell::PanicInfo&) { std::fprintf(stderr, "previous hook ran\n"); });
            log::set_sink([](const log::Record& record) {
                std::fprintf(stderr, "%s\n", log::format_line(record).c_str());
            });
            diagnostics::panic_hook();
            shell::panic("managed state missing");
        },
        testing::ExitedWithCode(101),
        "\\[tavorin_agent::diagnostics\\]\\[ERROR\\] panic: managed state missing at .*\nprevious hook ran");
}
