/*
 * Checks the storage layer on a real file system: where the agent's folders lie, how files are
 * written, which files and folders are refused, and how leftover temporaries are cleared. Tests
 * work in temporary homes and set up links, FIFOs, modes and owners with system calls, then
 * compare the refusal reason with the expected one. The private reads and folder checks judge the
 * path itself, so a link is refused whatever it leads to. Cases that need a second owner are
 * skipped unless the process runs as root. Base64 encoding is tested at the end, without any
 * files.
 */
#include "core/storage/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "core/base/base64.h"
#include "support/other_user.h"
#include "support/temp_home.h"

using namespace tavorin;
using namespace std::chrono_literals;

TEST(Files, FoldersFollowXdgAndFallBackToHome) {
    test::TempHome home;
    EXPECT_EQ(files::config_dir(), home.path() / ".config" / "TavorinAgent");
    EXPECT_EQ(files::state_dir(), home.path() / ".local/state" / "TavorinAgent");
    test::ScopedEnv xdg("XDG_CONFIG_HOME", (home.path() / "cfg").string());
    EXPECT_EQ(files::config_dir(), home.path() / "cfg" / "TavorinAgent");
    // A relative path is ignored and the fallback under the home applies, so the folder does not
    // depend on the working directory. This setting is stacked on the previous one, and locals are
    // destroyed in reverse order.
    test::ScopedEnv relative("XDG_CONFIG_HOME", "relative");
    EXPECT_EQ(files::config_dir(), home.path() / ".config" / "TavorinAgent");
}

TEST(Files, PrivateDirAndAtomicWriteArePrivate) {
    test::TempHome home;
    auto dir = home.path() / "a" / "TavorinAgent";
    ASSERT_TRUE(files::ensure_private_dir(dir));
    ASSERT_TRUE(files::write_atomic(dir / "f.json", "{}"));
    // The second write covers replacing a file that already exists, which must leave the new
    // content and the same private mode.
    ASSERT_TRUE(files::write_atomic(dir / "f.json", "new"));
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir / "f.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(files::read(dir / "f.json"), "new");
    // Exactly one entry may remain after two writes: the file itself.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temporary left
    // A folder can be opened for reading on Linux, so it has to be turned down explicitly; it
    // gives no value, as a missing file does.
    EXPECT_FALSE(files::read(dir));
    EXPECT_FALSE(files::read(dir / "missing"));
}

TEST(Files, WhatIsNotARegularFileIsRefusedWithoutBlocking) {
    test::TempHome home;
    // Opening a FIFO for reading normally blocks until someone opens it for writing, which would
    // hang the agent at its start if one stood in place of the settings.
    auto fifo = home.path() / "config.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Declared before the thread that uses it: the thread is joined by its destructor, which runs
    // first, so this flag and the path outlive it.
    std::atomic<bool> returned{false};
    // Unblocks a reader that waits for a writer, so a fault fails the test instead of hanging it.
    std::jthread writer([&](std::stop_token stop) {
        // Waits at most 200 times 10 ms, about two seconds, and leaves early once the read has
        // returned.
        for (int i = 0; i < 200 && !returned && !stop.stop_requested(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        if (!returned) {
            // Opening the write end releases a blocked reader, and closing it again gives that
            // reader an end of file.
            int fd = ::open(fifo.c_str(), O_WRONLY);
            ::close(fd);
        }
    });
    auto read = files::read_file(fifo);
    // Set before the assertion, which may leave the test: the thread then sees the flag and does
    // not open a FIFO that has no reader, where it would block itself.
    returned = true;
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), files::Refusal::not_a_file);
    writer.join();
    EXPECT_TRUE(returned);

    EXPECT_EQ(files::read_file(home.path()).error(), files::Refusal::not_a_file);
    // A device opens and reads without trouble, so being readable is not enough; the file type
    // decides.
    EXPECT_EQ(files::read_file("/dev/null").error(), files::Refusal::not_a_file);
    auto missing = files::read_file(home.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(files::is_missing(missing.error()));
    // Callers can tell an absent file from a refused one, which is what lets the settings loader
    // stay silent about the former.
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
    // What matters is the write bits of group and others, 0022. Mode 0644 has neither and passes,
    // 0660 has the group's and 0606 the others'. Being readable by everyone is no reason to
    // refuse.
    const Case cases[] = {
        {"owner only", 0600, false},
        {"readable by all", 0644, false},
        {"group-writable", 0660, true},
        {"world-writable", 0606, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(file) << "{}";
        // The mode is set explicitly because the umask would strip bits from a newly created file,
        // and the file is reused from case to case.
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

namespace {

// Uses lstat so that a symbolic link is reported as a link and not as what it points to. On
// failure the test is marked failed and a zeroed structure is returned, which is neither a folder
// nor a file.
struct stat lstat_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// The bytes this process has read so far, every thread's read calls counted.
std::uint64_t bytes_read() {
    std::istringstream io(files::read("/proc/self/io").value_or(""));
    // The file consists of "name: number" pairs, so a word and a number are taken in turn until
    // the wanted name appears. The colon is part of the word.
    for (std::string key; io >> key;) {
        std::uint64_t value = 0;
        io >> value;
        if (key == "rchar:") {
            return value;
        }
    }
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

}  // namespace

// A file the agent trusts is reached without a link and is the user's own: a link to a good file,
// another user's file, a FIFO are refused before a byte is read, and so is a file past its limit.
TEST(Files, APrivateReadRefusesALinkAnotherUsersFileAndWhatIsTooLarge) {
    test::TempHome home;
    auto file = home.path() / "config.json";
    auto outside = home.path() / "elsewhere.json";
    std::ofstream(outside) << "{\"apiToken\":\"planted\"}";
    struct Case {
        std::string_view name;
        std::function<void()> make;
        // A default error code is zero and tests as false, which is how the loop recognises the
        // cases that must succeed.
        std::error_code why;  // none: read
        std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
        bool as_root_only = false;
    };
    // The limit is inclusive: with 100 allowed, 100 bytes are read and 101 are refused. The link
    // cases include one whose target is the user's own file, and one with no target, which is
    // reported as a link and not as missing.
    const Case cases[] = {
        {"the user's own", [&] { std::ofstream(file) << "{}"; }, {}},
        {"a link to the user's own file", [&] { std::filesystem::create_symlink(outside, file); },
         files::Refusal::symbolic_link},
        {"a link to nothing", [&] { std::filesystem::create_symlink(home.path() / "none", file); },
         files::Refusal::symbolic_link},
        {"another user's",
         [&] {
             std::ofstream(file) << "{}";
             ASSERT_EQ(::chown(file.c_str(), test::other_uid, test::other_uid), 0);
         },
         files::Refusal::open_to_others, std::numeric_limits<std::uint64_t>::max(), true},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, files::Refusal::not_a_file},
        {"within its limit", [&] { std::ofstream(file) << std::string(100, 'x'); }, {}, 100},
        {"a byte past its limit", [&] { std::ofstream(file) << std::string(101, 'x'); },
         files::Refusal::too_large, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.as_root_only && ::geteuid() != 0) {
            continue;  // only root may give a file to another user
        }
        // Removes a link itself and leaves its target alone. Without this step the next case could
        // not create its link or FIFO, since the name would be taken.
        std::filesystem::remove(file);
        c.make();
        // Taken after the case has been set up, so that only the private read lies between the two
        // counts.
        std::uint64_t before = bytes_read();
        auto read = files::read_private(file, c.limit);
        if (!c.why) {
            EXPECT_TRUE(read) << read.error().message();
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.why) << read.error().message();
        EXPECT_LT(bytes_read() - before, 1024u) << "nothing of it read (but /proc/self/io itself)";
        // The oversized file is left out because only its length is at fault, and that is no
        // reason to withhold the tail of a log.
        if (c.why != files::Refusal::too_large) {
            EXPECT_FALSE(files::read_tail(file, 10)) << "the tail of a log is read as privately";
        }
    }
    // Reading, refusing and removing links must all have left the target's content as it was.
    EXPECT_EQ(files::read(outside), "{\"apiToken\":\"planted\"}");
}

// At the start the agent's four folders are made the user's own and 0700, those an earlier run left
// open tightened; one that is a link or another user's is refused: said, and never used in this run.
TEST(Files, TheAgentsFoldersAreMadeItsOwnAtTheStart) {
    using Holds = files::RefusedFolder::Holds;
    struct Case {
        std::string_view name;
        std::function<void(const std::filesystem::path& home)> before;
        // Compared by index, so the order counts. A refused state folder yields a single entry,
        // although the log and unfinished folders lie inside it.
        std::vector<std::pair<Holds, std::error_code>> refused;
        bool as_root_only = false;
    };
    // The mode is applied after creation because the umask limits what create_directories can
    // give. Parents made on the way keep their default mode, so the state folder gets a chmod of
    // its own where it matters.
    auto made = [](const std::filesystem::path& dir, mode_t mode) {
        std::filesystem::create_directories(dir);
        ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    };
    // The target is left wide open on purpose: if the code followed the link and tightened what it
    // found, the mode would no longer be 0777 at the end.
    auto elsewhere = [](const std::filesystem::path& home) {
        std::filesystem::create_directories(home / "elsewhere");
        ::chmod((home / "elsewhere").c_str(), 0777);
        return home / "elsewhere";
    };
    const Case cases[] = {
        {"none yet", [](const auto&) {}, {}},
        {"left open by an earlier run under umask 002",
         [&](const auto& home) {
             made(home / ".config/TavorinAgent", 0775);
             made(home / ".local/state/TavorinAgent/Logs", 0777);
             made(home / ".local/state/TavorinAgent/Unfinished", 0777);
             ::chmod((home / ".local/state/TavorinAgent").c_str(), 0775);
         },
         {}},
        {"the state folder a link",
         [&](const auto& home) {
             std::filesystem::create_directories(home / ".local/state");
             std::filesystem::create_directory_symlink(elsewhere(home), home / ".local/state/TavorinAgent");
         },
         {{Holds::state, files::Refusal::symbolic_link}}},
        {"the log folder a link",
         [&](const auto& home) {
             made(home / ".local/state/TavorinAgent", 0700);
             std::filesystem::create_directory_symlink(elsewhere(home),
                                                       home / ".local/state/TavorinAgent/Logs");
         },
         {{Holds::logs, files::Refusal::symbolic_link}}},
        {"the unfinished work's folder a link to nothing",
         [&](const auto& home) {
             made(home / ".local/state/TavorinAgent", 0700);
             // The link leads nowhere, yet the reason is the same as for a link to a real folder.
             std::filesystem::create_directory_symlink(home / "none",
                                                       home / ".local/state/TavorinAgent/Unfinished");
         },
         {{Holds::unfinished, files::Refusal::symbolic_link}}},
        {"the settings folder another user's",
         [&](const auto& home) {
             // Mode 0777 would let the agent use the folder despite the foreign owner, so the
             // refusal must come from the ownership and not from a lack of access.
             made(home / ".config/TavorinAgent", 0777);
             ASSERT_EQ(::chown((home / ".config/TavorinAgent").c_str(), test::other_uid, test::other_uid), 0);
         },
         {{Holds::settings, files::Refusal::other_owner}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.as_root_only && ::geteuid() != 0) {
            continue;  // only root may give a folder to another user
        }
        // A new home for each case, so that no folder from an earlier one is found and refusals do
        // not carry over.
        test::TempHome home;
        // The expected paths are spelled out instead of being asked from the code under test,
        // which would then be compared with itself.
        const std::map<Holds, std::filesystem::path> dirs = {
            {Holds::settings, home.path() / ".config/TavorinAgent"},
            {Holds::state, home.path() / ".local/state/TavorinAgent"},
            {Holds::logs, home.path() / ".local/state/TavorinAgent/Logs"},
            {Holds::unfinished, home.path() / ".local/state/TavorinAgent/Unfinished"},
        };
        c.before(home.path());
        std::vector<files::RefusedFolder> refused = files::make_own_folders();
        // Must stop the case on a mismatch, since the loop below indexes both lists with the same
        // counter.
        ASSERT_EQ(refused.size(), c.refused.size());
        for (std::size_t i = 0; i < refused.size(); ++i) {
            EXPECT_EQ(refused[i].holds, c.refused[i].first);
            EXPECT_EQ(refused[i].dir, dirs.at(c.refused[i].first));
            EXPECT_EQ(refused[i].why, c.refused[i].second) << refused[i].why.message();
        }
        // Extends a refusal to what it affects: the log and unfinished folders lie inside the
        // state folder and go with it, while the settings folder lies elsewhere and stays usable.
        auto is_refused = [&](Holds holds) {
            return std::ranges::any_of(refused, [&](const auto& r) {
                return r.holds == holds || (r.holds == Holds::state && holds != Holds::settings);
            });
        };
        // Asked after make_own_folders, because its refusals decide whether these functions give a
        // path or nothing.
        const std::map<Holds, std::optional<std::filesystem::path>> now = {
            {Holds::settings, files::config_dir()},
            {Holds::state, files::state_dir()},
            {Holds::logs, files::logs_dir()},
            {Holds::unfinished, files::unfinished_dir()},
        };
        for (const auto& [holds, dir] : dirs) {
            SCOPED_TRACE(dir.string());
            if (is_refused(holds)) {
                EXPECT_EQ(now.at(holds), std::nullopt) << "a refused folder is not used";
                continue;
            }
            EXPECT_EQ(now.at(holds), dir);
            struct stat info = lstat_of(dir);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            // The mask 07777 includes the set-user, set-group and sticky bits, so those must be
            // clear as well.
            EXPECT_EQ(info.st_mode & 07777, 0700u);
            EXPECT_EQ(info.st_uid, ::geteuid());
        }
        // Exists only in the cases that linked to it.
        if (std::filesystem::exists(home.path() / "elsewhere")) {
            EXPECT_EQ(lstat_of(home.path() / "elsewhere").st_mode & 07777, 0777u)
                << "a link's target is left";
            EXPECT_TRUE(std::filesystem::is_empty(home.path() / "elsewhere"))
                << "nothing made through a link";
        }
    }
}

TEST(Files, StaleTemporariesOfTheAgentAreRemoved) {
    test::TempHome home;
    auto dir = home.path() / "TavorinAgent";
    ASSERT_TRUE(files::ensure_private_dir(dir));
    ASSERT_TRUE(files::write_atomic(dir / "config.json", "{}"));
    // A leftover is recognised by its name: some text, then ".tmp-" and exactly eight lowercase
    // hexadecimal digits.
    const char* stale[] = {"config.json.tmp-0a1b2c3d", "state.json.tmp-ffffffff",
                           "web-bridge.json.tmp-12345678"};
    // Each of the last four misses the pattern in one way: no hexadecimal ending, capital letters,
    // seven digits instead of eight, and nothing before ".tmp-".
    const char* kept[] = {"config.json", "notes.tmp-x", "config.json.tmp-0A1B2C3D", "config.json.tmp-0a1b2c3",
                          ".tmp-0a1b2c3d"};
    for (const char* name : stale) {
        std::ofstream(dir / name) << "sealed";
    }
    for (const char* name : kept) {
        // config.json was already written above and must not be overwritten with other content.
        if (!std::filesystem::exists(dir / name)) {
            std::ofstream(dir / name) << "other";
        }
    }
    // The name fits the pattern, but a folder is not a temporary file and has to stay.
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
    // A missing folder gives an empty list, so cleaning up needs no check beforehand.
    EXPECT_TRUE(files::remove_stale_temporaries(home.path() / "missing").empty());
}

TEST(Base64, StrictRoundTrips) {
    EXPECT_EQ(base64::encode("hello"), "aGVsbG8=");
    // The bytes fb ff split into the six-bit values 62, 63 and 60. The first two are "+" and "/"
    // in the ordinary alphabet and "-" and "_" in this one, and the padding sign is dropped.
    EXPECT_EQ(base64::encode_url("\xfb\xff"), "-_8");
    EXPECT_EQ(base64::decode("aGVsbG8="), "hello");
    // The ordinary decoder insists on padding: these 7 characters lack the "=" that completes the
    // group of four. A space within the text is refused too, not skipped.
    EXPECT_FALSE(base64::decode("aGVsbG8"));
    EXPECT_FALSE(base64::decode("aGVs bG8="));
    EXPECT_FALSE(base64::decode("not base64!"));
    EXPECT_EQ(base64::decode_url("-_8"), "\xfb\xff");
}
