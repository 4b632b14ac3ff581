/*
 * Checks how the TAVORIN_AGENT_TEST_AUDIO variable is turned into a list of files and how those
 * files are handed out. The variable may name a folder, one path or several separated by
 * semicolons. Each call to next_file takes the next entry of that list, using a counter that lives
 * as long as the process. Tests therefore cannot know which file comes first and compare picks
 * with each other instead. The fixture starts with the variable unset and restores it before its
 * temporary home is removed.
 */
#include "app/dictation/test_audio.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/log_capture.h"
#include "support/riff.h"
#include "support/temp_home.h"

using namespace tavorin;
namespace fs = std::filesystem;

namespace {

class TestAudio : public ::testing::Test {
  protected:
    // Creates the parent folders too, and overwrites a file of the same name.
    fs::path write(const fs::path& relative, const std::string& bytes) {
        auto path = home.path() / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    void set(const std::string& value) {
        env.reset();  // restore first, or the old guard would undo the new value
        env = std::make_unique<test::ScopedEnv>("TAVORIN_AGENT_TEST_AUDIO", value);
    }

    test::TempHome home;
    std::unique_ptr<test::ScopedEnv> env =
        std::make_unique<test::ScopedEnv>("TAVORIN_AGENT_TEST_AUDIO", std::nullopt);
};

TEST_F(TestAudio, FolderListsVisibleFilesInByteOrder) {
    // Capital A sorts before b by byte value. The hidden file and the one in the subfolder must be
    // left out, and the blanks around the folder's path are trimmed.
    auto wav = test::pcm16_wav(1, 16000, {1});
    write("audio/b.wav", wav);
    write("audio/A.wav", wav);
    write("audio/.hidden.wav", wav);
    write("audio/sub/c.wav", wav);
    set("  " + (home.path() / "audio").string() + "\n");
    EXPECT_EQ(test_audio::files(),
              (std::vector<fs::path>{home.path() / "audio/A.wav", home.path() / "audio/b.wav"}));
}

TEST_F(TestAudio, ValueForms) {
    fs::create_directories(home.path() / "empty");
    struct Case {
        const char* name;
        std::optional<std::string> value;
        std::vector<fs::path> files;
    };
    // Paths in a list are trimmed and passed on without a look at the disk, so files that do not
    // exist are listed too. A value that is not UTF-8 counts as no file at all.
    const Case cases[] = {
        {"list with spaces, an empty piece and a trailing separator",
         " one.wav ; ;two.wav ;",
         {"one.wav", "two.wav"}},
        {"one path not checked for existence", "/nowhere/x.wav", {"/nowhere/x.wav"}},
        {"unset", std::nullopt, {}},
        {"blank", "  \t", {}},
        {"only separators", ";;", {}},
        {"empty folder", (home.path() / "empty").string(), {}},
        {"not UTF-8", "bad\xff.wav", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lies over the fixture's own guard and ends with each round, so every case starts from an
        // unset variable.
        test::ScopedEnv variable("TAVORIN_AGENT_TEST_AUDIO", c.value);
        EXPECT_EQ(test_audio::files(), c.files);
    }
}

// Being off is a success that holds no file; an error is kept for a file that cannot be used.
TEST_F(TestAudio, OffGivesNothing) {
    auto next = test_audio::next_file();
    ASSERT_TRUE(next);
    EXPECT_FALSE(*next);
}

TEST_F(TestAudio, FilesAreUsedInTurn) {
    write("audio/A.wav", test::pcm16_wav(1, 16000, {100}));
    write("audio/b.wav", test::pcm16_wav(1, 8000, {200, 300}));
    set((home.path() / "audio").string());
    std::vector<std::uint32_t> rates;
    // The two files differ in sample rate, which tells them apart. The third pick must wrap round
    // to the first.
    for (int i = 0; i < 3; ++i) {
        auto next = test_audio::next_file();
        ASSERT_TRUE(next && *next);
        rates.push_back((*next)->sample_rate);
    }
    // The counter is process-wide, so only the alternation is known here.
    EXPECT_NE(rates[0], rates[1]);
    EXPECT_EQ(rates[0], rates[2]);
}

// With one good and one missing file the results must alternate, whichever comes first. If a
// failure did not advance the counter, every pick after it would fail as well.
TEST_F(TestAudio, AFailedPickStillAdvances) {
    auto good = write("good.wav", test::pcm16_wav(1, 16000, {100}));
    auto bad = home.path() / "missing.wav";
    set(good.string() + ";" + bad.string());
    std::vector<bool> ok;
    for (int i = 0; i < 4; ++i) {
        auto next = test_audio::next_file();
        if (!next) {
            EXPECT_EQ(next.error(), "audio de test illisible : " + bad.string());
        }
        ok.push_back(next.has_value());
    }
    EXPECT_NE(ok[0], ok[1]);
    EXPECT_EQ(ok[0], ok[2]);
    EXPECT_EQ(ok[1], ok[3]);
}

TEST_F(TestAudio, UnusableFilesAreUnreadable) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Each case is the only file listed, so the pick lands on it whatever the counter says. All
    // give the same error text, naming the path but not the cause.
    const Case cases[] = {
        {"rate zero", test::pcm16_wav(1, 0, {1, 2, 3})},
        {"zero channels", test::pcm16_wav(0, 16000, {1, 2, 3})},
        {"8 bits", test::riff({{"fmt ", test::fmt_body(1, 16000, 8)}, {"data", "abc"}})},
        {"not a WAV", "hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = write("only.wav", c.bytes);
        set(path.string());
        auto next = test_audio::next_file();
        ASSERT_FALSE(next);
        EXPECT_EQ(next.error(), "audio de test illisible : " + path.string());
    }
}

TEST_F(TestAudio, BannerCountsTheFiles) {
    auto wav = test::pcm16_wav(1, 16000, {1});
    write("audio/one.wav", wav);
    write("audio/two.wav", wav);
    {
        // Nothing may be logged while the variable is unset. This capture ends with its block,
        // before the one that expects the banner begins.
        test::LogCapture logs;
        test_audio::log_banner();
        EXPECT_EQ(logs.lines().size(), 0u);
    }
    set((home.path() / "audio").string());
    test::LogCapture logs;
    test_audio::log_banner();
    EXPECT_TRUE(
        logs.contains("[tavorin_agent::test_audio][WARN] audio de test : 2 fichier(s) à la place du micro "
                      "(TAVORIN_AGENT_TEST_AUDIO)"));
}

}  // namespace
