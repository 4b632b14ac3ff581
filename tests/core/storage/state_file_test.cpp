#include "core/storage/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

#include "core/storage/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

using namespace tavorin;
using json::Json;

namespace {

class StateFile : public ::testing::Test {
  protected:
    void write_raw(const std::string& bytes) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
    }
    std::optional<std::string> raw() const { return files::read(file); }

    test::TempHome home;
    std::filesystem::path file = home.path() / ".config/TavorinAgent/state.json";
};

TEST_F(StateFile, LivesBesideTheSettings) {
    EXPECT_EQ(state_file::path(), file);
}

TEST_F(StateFile, MissingFileReadsNullAndFirstWriteCreatesIt) {
    EXPECT_EQ(state_file::get("mode"), Json(nullptr));
    state_file::set("mode", "dictation");
    EXPECT_EQ(raw(), R"({"mode":"dictation"})");
    EXPECT_EQ(state_file::get("mode"), Json("dictation"));
    struct stat info {};
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(StateFile, DamagedContentReadsNullAndIsReplacedByAnObject) {
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"array", R"(["mode","dictation"])"},
        {"string", R"("mode")"},
        {"invalid", R"({"mode":)"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_raw(c.content);
        EXPECT_EQ(state_file::get("mode"), Json(nullptr));
        state_file::set("welcome", true);
        EXPECT_EQ(raw(), R"({"welcome":true})");
    }
}

TEST_F(StateFile, OtherMembersSurviveInKeyOrder) {
    write_raw(R"({"mode":"t1","zeta":[1,2],"autostart":true})");
    state_file::set("mode", "dictation");
    EXPECT_EQ(raw(), R"({"autostart":true,"mode":"dictation","zeta":[1,2]})");
    EXPECT_EQ(state_file::get("autostart"), Json(true));
    EXPECT_EQ(state_file::get("absent"), Json(nullptr));
}

TEST_F(StateFile, ConcurrentWritersLoseNoKey) {
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < 8; ++t) {
            writers.emplace_back([t] {
                for (int i = 0; i < 20; ++i) {
                    state_file::set("k" + std::to_string(t), i);
                }
            });
        }
    }
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(state_file::get("k" + std::to_string(t)), Json(19));
    }
    // Only the file itself: every temporary was renamed into place.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

TEST_F(StateFile, AFileThatCannotBeTrustedIsNeverRewritten) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
    };
    const Case cases[] = {
        {"group-writable",
         [](const auto& at) {
             std::ofstream(at) << R"({"mode":"t1","autostart":false})";
             ::chmod(at.c_str(), 0620);
         }},
        {"fifo", [](const auto& at) { ::mkfifo(at.c_str(), 0600); }},
        {"folder", [](const auto& at) { std::filesystem::create_directory(at); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(file.parent_path());
        std::filesystem::create_directories(file.parent_path());
        c.make(file);
        auto before = std::filesystem::status(file);
        test::LogCapture log;
        EXPECT_EQ(state_file::get("autostart"), Json(nullptr));
        state_file::set("mode", "dictation");
        EXPECT_EQ(std::filesystem::status(file).type(), before.type());
        EXPECT_EQ(std::filesystem::status(file).permissions(), before.permissions());
        EXPECT_TRUE(log.contains("state.json not rewritten")) << log.all();
        EXPECT_TRUE(log.contains("state.json refused")) << log.all();
    }
}

TEST_F(StateFile, AWriteThatFailsIsSaid) {
    std::filesystem::create_directories(home.path() / ".config");
    std::ofstream(file.parent_path()) << "a file, not a folder";
    test::LogCapture log;
    state_file::set("mode", "dictation");
    EXPECT_TRUE(log.contains("[WARN] state.json not written")) << log.all();
    EXPECT_TRUE(log.contains("mode not stored")) << log.all();
}

TEST_F(StateFile, NoFolderDropsTheWrite) {
    test::ScopedEnv no_home("HOME", std::nullopt);
    test::ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(state_file::path(), std::nullopt);
    state_file::set("mode", "dictation");
    EXPECT_EQ(state_file::get("mode"), Json(nullptr));
}

}  // namespace
