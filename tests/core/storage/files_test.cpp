#include "core/storage/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/base/base64.h"
#include "support/temp_home.h"

using namespace tavorin;
using namespace std::chrono_literals;

TEST(Files, FoldersFollowXdgAndFallBackToHome) {
    test::TempHome home;
    EXPECT_EQ(files::config_dir(), home.path() / ".config" / "TavorinAgent");
    EXPECT_EQ(files::state_dir(), home.path() / ".local/state" / "TavorinAgent");
    test::ScopedEnv xdg("XDG_CONFIG_HOME", (home.path() / "cfg").string());
    EXPECT_EQ(files::config_dir(), home.path() / "cfg" / "TavorinAgent");
    test::ScopedEnv relative("XDG_CONFIG_HOME", "relative");
    EXPECT_EQ(files::config_dir(), home.path() / ".config" / "TavorinAgent");
}

TEST(Files, PrivateDirAndAtomicWriteArePrivate) {
    test::TempHome home;
    auto dir = home.path() / "a" / "TavorinAgent";
    ASSERT_TRUE(files::ensure_private_dir(dir));
    ASSERT_TRUE(files::write_atomic(dir / "f.json", "{}"));
    ASSERT_TRUE(files::write_atomic(dir / "f.json", "new"));
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir / "f.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(files::read(dir / "f.json"), "new");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temporary left
    EXPECT_FALSE(files::read(dir));
    EXPECT_FALSE(files::read(dir / "missing"));
}

TEST(Files, WhatIsNotARegularFileIsRefusedWithoutBlocking) {
    test::TempHome home;
    auto fifo = home.path() / "config.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> returned{false};
    // Unblocks a reader that waits for a writer, so a fault fails the test instead of hanging it.
    std::jthread writer([&](std::stop_token stop) {
        for (int i = 0; i < 200 && !returned && !stop.stop_requested(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        if (!returned) {
            int fd = ::open(fifo.c_str(), O_WRONLY);
            ::close(fd);
        }
    });
    auto read = files::read_file(fifo);
    returned = true;
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), files::Refusal::not_a_file);
    writer.join();
    EXPECT_TRUE(returned);

    EXPECT_EQ(files::read_file(home.path()).error(), files::Refusal::not_a_file);
    EXPECT_EQ(files::read_file("/dev/null").error(), files::Refusal::not_a_file);
    auto missing = files::read_file(home.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(files::is_missing(missing.error()));
    EXPECT_FALSE(files::is_missing(files::read_file(fifo).error()));
}

TEST(Files, APrivateReadRefusesWhatOthersCanWrite) {
    test::TempHome home;
    auto file = home.path() / "config.json";
    struct Case {
        const char* name;
        mode_t mode;
        bool refused;
    };
    const Case cases[] = {
        {"owner only", 0600, false},
        {"readable by all", 0644, false},
        {"group-writable", 0660, true},
        {"world-writable", 0606, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(file) << "{}";
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        auto read = files::read_private(file);
        EXPECT_EQ(!read, c.refused);
        if (c.refused) {
            EXPECT_EQ(read.error(), files::Refusal::open_to_others);
            EXPECT_EQ(read.error().message(), "writable by other users");
        }
        EXPECT_EQ(files::read_file(file), "{}") << "an ordinary read takes it";
    }
}

TEST(Files, StaleTemporariesOfTheAgentAreRemoved) {
    test::TempHome home;
    auto dir = home.path() / "TavorinAgent";
    ASSERT_TRUE(files::ensure_private_dir(dir));
    ASSERT_TRUE(files::write_atomic(dir / "config.json", "{}"));
    const char* stale[] = {"config.json.tmp-0a1b2c3d", "state.json.tmp-ffffffff",
                           "web-bridge.json.tmp-12345678"};
    const char* kept[] = {"config.json", "notes.tmp-x", "config.json.tmp-0A1B2C3D", "config.json.tmp-0a1b2c3",
                          ".tmp-0a1b2c3d"};
    for (const char* name : stale) {
        std::ofstream(dir / name) << "sealed";
    }
    for (const char* name : kept) {
        if (!std::filesystem::exists(dir / name)) {
            std::ofstream(dir / name) << "other";
        }
    }
    std::filesystem::create_directory(dir / "folder.tmp-abcdef01");
    auto removed = files::remove_stale_temporaries(dir);
    EXPECT_EQ(removed.size(), std::size(stale));
    for (const char* name : stale) {
        EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    }
    for (const char* name : kept) {
        EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder.tmp-abcdef01"));
    EXPECT_TRUE(files::remove_stale_temporaries(home.path() / "missing").empty());
}

TEST(Base64, StrictRoundTrips) {
    EXPECT_EQ(base64::encode("hello"), "aGVsbG8=");
    EXPECT_EQ(base64::encode_url("\xfb\xff"), "-_8");
    EXPECT_EQ(base64::decode("aGVsbG8="), "hello");
    EXPECT_FALSE(base64::decode("aGVsbG8"));
    EXPECT_FALSE(base64::decode("aGVs bG8="));
    EXPECT_FALSE(base64::decode("not base64!"));
    EXPECT_EQ(base64::decode_url("-_8"), "\xfb\xff");
}
