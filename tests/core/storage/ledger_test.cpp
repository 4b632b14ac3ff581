#include "core/storage/ledger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "core/storage/files.h"
#include "core/storage/journal.h"
#include "support/other_user.h"
#include "support/temp_home.h"

using namespace tavorin;
using ledger::Item;
using ledger::Listed;
using ledger::Refused;

namespace {

std::string wav_bytes(std::size_t samples) {
    std::string bytes = "RIFF....WAVEfmt ";
    for (std::size_t i = 0; i < samples; ++i) {
        bytes += static_cast<char>(i % 251);
        bytes += '\0';
        bytes += '\n';  // line feeds in the audio never cut the record
    }
    return bytes;
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// The bytes this process has read so far, every thread's read calls counted.
std::uint64_t bytes_read() {
    std::istringstream io(files::read("/proc/self/io").value_or(""));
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

// A file of `head` followed by `size` bytes in all, its end a hole that takes no disk.
void write_sparse(const std::filesystem::path& path, std::string_view head, std::uint64_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

}  // namespace

TEST(Ledger, AnItemIsOnDiskPrivateAndComesBackWholeAtTheNextStart) {
    test::TempHome home;
    auto dir = ledger::default_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, home.path() / ".local/state/TavorinAgent/Unfinished");

    const Item recording{ledger::new_item_id(), {{"kind", "recording"}, {"mode", "tpl"}}, wav_bytes(4000)};
    const Item text{ledger::new_item_id(), {{"kind", "text"}, {"text", "Compte rendu\nsuite"}}, ""};
    {
        ledger::Store store(*dir, {});
        ASSERT_TRUE(store.put(recording));
        ASSERT_TRUE(store.put(text));
        EXPECT_EQ(store.count(), 2u);
    }
    EXPECT_EQ(mode_of(*dir), 0700u);
    for (const auto& entry : std::filesystem::directory_iterator(*dir)) {
        EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
    }
    // A write cut short by a kill leaves its temporary file: the next start removes it.
    std::ofstream(*dir / (recording.id + ".item.tmp-1234abcd")) << "torn";

    ledger::Store next(*dir, {});
    next.remove_torn();
    ledger::Store::Loaded loaded = next.load();
    ASSERT_EQ(loaded.items.size(), 2u);
    EXPECT_EQ(loaded.items[0], recording) << "oldest first, its audio the same bytes";
    EXPECT_EQ(loaded.items[1], text);
    EXPECT_TRUE(loaded.ignored.empty());
    EXPECT_FALSE(std::filesystem::exists(*dir / (recording.id + ".item.tmp-1234abcd")));

    next.remove(recording.id);
    EXPECT_EQ(next.load().items, std::vector<Item>{text});
}

TEST(Ledger, AFullFolderRefusesTheNewItemAndKeepsEveryOther) {
    test::TempHome home;
    const Item small{"a", {{"kind", "text"}}, std::string(100, 'x')};
    struct Case {
        std::string_view name;
        ledger::Limits limits;
        Item next;
    };
    const Case cases[] = {
        {"by count", {.items = 1, .bytes = 1 << 20}, Item{"b", {{"kind", "text"}}, "y"}},
        {"by bytes", {.items = 10, .bytes = 300}, Item{"b", {{"kind", "text"}}, std::string(200, 'y')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = home.path() / std::string(c.name);
        ledger::Store store(dir, c.limits);
        ASSERT_TRUE(store.put(small));
        auto refused = store.put(c.next);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().why, Refused::Why::Full);
        EXPECT_TRUE(store.full());
        // The item it holds may still be written again in place.
        EXPECT_TRUE(store.put(Item{"a", {{"kind", "text"}}, std::string(90, 'z')}));
        EXPECT_EQ(ledger::Store(dir, c.limits).load().items.size(), 1u);
        store.remove("a");
        EXPECT_FALSE(store.full());
        EXPECT_TRUE(store.put(c.next));
    }
}

// The audio of a recording under way is in the folder before its item holds it: it counts against the
// folder's bytes for every other item, not for its own whole recording at the stop; a journal whose item
// went is removed at the start.
TEST(Ledger, TheAudioUnderWayCountsAgainstTheFolder) {
    test::TempHome home;
    auto dir = home.path() / "folder";
    const ledger::Limits limits{.items = 10, .bytes = 1000};
    ledger::Store store(dir, limits);
    ASSERT_TRUE(store.put(Item{"a", {{"kind", "recording"}, {"step", "recording"}}, ""}));
    ASSERT_TRUE(files::write_atomic(ledger::journal_path(dir, "a"), std::string(700, 'p')));

    auto refused = store.put(Item{"b", {{"kind", "text"}}, std::string(400, 'y')});
    ASSERT_FALSE(refused) << "700 bytes under way and 400 more are past 1000";
    EXPECT_EQ(refused.error().why, Refused::Why::Full);
    EXPECT_TRUE(store.put(Item{"a", {{"kind", "recording"}}, std::string(800, 'p')}))
        << "the stop's whole recording is the journal's audio, not more of it";

    ASSERT_TRUE(files::write_atomic(ledger::journal_path(dir, "gone"), std::string(700, 'p')));
    ledger::Store next(dir, limits);
    next.remove_torn();
    EXPECT_FALSE(std::filesystem::exists(ledger::journal_path(dir, "gone")));
    EXPECT_TRUE(std::filesystem::exists(ledger::journal_path(dir, "a"))) << "its item is still there";
}

TEST(Ledger, AFileThatIsNotAnItemIsLeftWhereItIs) {
    test::TempHome home;
    auto dir = home.path() / "u";
    ASSERT_TRUE(files::ensure_private_dir(dir));
    const std::string bad[] = {"no line", "{\"audioBytes\":5}\nabc", "[1]\n", "{\"kind\":\"text\"}\n"};
    for (std::size_t i = 0; i < std::size(bad); ++i) {
        ASSERT_TRUE(files::write_atomic(dir / ("0" + std::to_string(i) + ".item"), bad[i]));
    }
    // Nothing a read could wait on: a FIFO with no writer, a folder.
    ASSERT_EQ(::mkfifo((dir / "1fifo.item").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "1folder.item");
    // The audio a recording appends beside its item is no item of its own.
    ASSERT_TRUE(files::write_atomic(dir / "2recording.audio", "RIFF"));
    ledger::Store::Loaded loaded = ledger::Store(dir, {}).load();
    EXPECT_TRUE(loaded.items.empty());
    EXPECT_EQ(loaded.ignored.size(), std::size(bad) + 2);
    for (const auto& file : loaded.ignored) {
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(file.path))) << file.path;
    }
    EXPECT_FALSE(ledger::Store(dir, {}).put(Item{"../x", {}, ""})) << "an id is a name in the folder";
}

// The folder is listed by its records alone; an item's audio is read when asked for, whole.
TEST(Ledger, TheFolderIsListedByItsRecordsAndAnItemsAudioIsReadOnlyWhenAskedFor) {
    test::TempHome home;
    auto dir = home.path() / "u";
    const Item recording{ledger::new_item_id(), {{"kind", "recording"}}, wav_bytes(2'000'000)};
    const Item text{ledger::new_item_id(), {{"kind", "text"}, {"text", "Compte rendu"}}, ""};
    ledger::Store store(dir, {});
    ASSERT_TRUE(store.put(recording));
    ASSERT_TRUE(store.put(text));

    std::uint64_t before = bytes_read();
    ledger::Store::Listing listing = ledger::Store(dir, {}).list();
    std::uint64_t listed = bytes_read() - before;
    EXPECT_EQ(listing.items, (std::vector<Listed>{{recording.id, recording.record, recording.audio.size()},
                                                  {text.id, text.record, 0}}));
    EXPECT_TRUE(listing.ignored.empty());
    EXPECT_LT(listed, recording.audio.size() / 10) << "the recording's audio stays on disk";

    before = bytes_read();
    EXPECT_EQ(store.read(recording.id), recording);
    EXPECT_GE(bytes_read() - before, recording.audio.size());
    EXPECT_EQ(store.read(text.id), text);
    store.remove(recording.id);
    EXPECT_EQ(store.read(recording.id), std::nullopt) << "done with: it left the folder";
    EXPECT_EQ(store.read("../u/" + text.id), std::nullopt) << "an id is a name in the folder";
}

// A file that could only be taken whole to find out that it is no item is refused from its size and
// its first line: neither a huge file nor an endless first line is read through.
TEST(Ledger, AHugeFileOrAnEndlessFirstLineIsListedWithoutReadingIt) {
    test::TempHome home;
    auto dir = home.path() / "u";
    constexpr std::uint64_t kLarge = std::uint64_t{400} << 20;  // within an item's limit
    constexpr std::uint64_t kHuge = std::uint64_t{8} << 30;     // past it, and past the folder's
    const std::string prefix = R"({"kind":"recording","audioBytes":)";
    const std::uint64_t large_audio = kLarge - (prefix.size() + 9 + 2);  // nine digits, "}\n"
    const std::string within =
        R"({"kind":"text","x":")" + std::string(ledger::kRecordLimit - 37, 'x') + R"(","audioBytes":0})";
    ASSERT_EQ(within.size(), ledger::kRecordLimit);
    const std::string past =
        R"({"kind":"text","x":")" + std::string(ledger::kRecordLimit - 36, 'x') + R"(","audioBytes":0})";
    struct Case {
        std::string_view name;
        std::string head;
        std::uint64_t size;
        std::optional<std::uint64_t> audio_bytes;  // none: ignored, for `why`
        std::error_code why;
    };
    const Case cases[] = {
        {"a large item whose size its record gives", prefix + std::to_string(large_audio) + "}\n", kLarge,
         large_audio},
        {"a huge item whose size its record gives", prefix + std::to_string(kHuge - 45) + "}\n", kHuge,
         std::nullopt, files::Refusal::too_large},
        {"a large file longer than its record says", prefix + "5}\n", kLarge, std::nullopt,
         ledger::Damage::longer_than_record},
        {"a file shorter than its record says", prefix + "1000}\n", prefix.size() + 6 + 10, std::nullopt,
         ledger::Damage::cut},
        {"no line end in a large file", "{\"kind\":\"recording\"", kLarge, std::nullopt,
         ledger::Damage::no_record},
        {"a first line as long as a record may be", within + "\n", within.size() + 1, 0},
        {"a first line a byte past it", past + "\n", past.size() + 1, std::nullopt,
         ledger::Damage::no_record},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir);
        ASSERT_TRUE(files::ensure_private_dir(dir));
        write_sparse(dir / "a.item", c.head, c.size);
        std::uint64_t before = bytes_read();
        ledger::Store::Listing listing = ledger::Store(dir, {}).list();
        EXPECT_LT(bytes_read() - before, ledger::kRecordLimit + (std::uint64_t{1} << 20))
            << "no more than a record's line is read";
        if (c.audio_bytes) {
            ASSERT_EQ(listing.items.size(), 1u);
            EXPECT_EQ(listing.items[0].audio_bytes, *c.audio_bytes);
            EXPECT_TRUE(listing.ignored.empty());
        } else {
            EXPECT_TRUE(listing.items.empty());
            EXPECT_EQ(listing.ignored, (std::vector<ledger::Ignored>{{dir / "a.item", c.why}}));
        }
    }
}

// Only the user's own regular files are taken for items: another user's file, a link, a FIFO are looked
// at and never opened, a file past an item's limit is refused from its size, a cut one from its record;
// each is left where it is and said, and the doctor's own item beside it listed.
TEST(Ledger, OnlyTheUsersOwnFilesWithinTheLimitsAreTakenForItems) {
    test::TempHome home;
    const auto dir = home.path() / "u";
    const auto planted = dir / "1-planted.item";
    const Item own{"0-own", {{"kind", "text"}, {"text", "Compte rendu de la doctoresse"}}, ""};
    const std::string planted_text = ledger::encode(Item{"x", {{"kind", "text"}, {"text", "planté"}}, ""});
    auto write = [&](const std::filesystem::path& path) {
        ASSERT_TRUE(files::write_atomic(path, planted_text));
    };
    struct Case {
        std::string_view name;
        std::function<void()> plant;
        std::error_code why;
        bool as_root_only = false;
    };
    const Case cases[] = {
        {"another user's item",
         [&] {
             write(planted);
             ASSERT_EQ(::chown(planted.c_str(), test::other_uid, test::other_uid), 0);
         },
         files::Refusal::other_owner, true},
        {"the user's item, writable by her group",
         [&] {
             write(planted);
             ASSERT_EQ(::chmod(planted.c_str(), 0660), 0);
         },
         files::Refusal::open_to_others},
        {"a link to an item outside the folder",
         [&] {
             write(home.path() / "outside.item");
             std::filesystem::create_symlink(home.path() / "outside.item", planted);
         },
         files::Refusal::symbolic_link},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0); }, files::Refusal::not_a_file},
        {"a sparse item past an item's limit",
         [&] {
             write_sparse(planted,
                          R"({"kind":"recording","audioBytes":1073741781})"
                          "\n",
                          std::uint64_t{1} << 30);
         },
         files::Refusal::too_large},
        {"a cut item",
         [&] {
             write_sparse(planted,
                          R"({"kind":"recording","audioBytes":1000})"
                          "\n",
                          500);
         },
         ledger::Damage::cut},
        {"an item longer than its record says",
         [&] {
             write_sparse(planted,
                          R"({"kind":"recording","audioBytes":10})"
                          "\n",
                          500);
         },
         ledger::Damage::longer_than_record},
    };
    const ledger::Limits limits{
        .items = 10, .bytes = std::uint64_t{2} << 30, .item_bytes = std::uint64_t{512} << 20};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.as_root_only && ::geteuid() != 0) {
            continue;  // only root may give a file to another user
        }
        std::filesystem::remove_all(dir);
        ASSERT_TRUE(ledger::Store(dir, limits).put(own));
        c.plant();
        std::uint64_t before = bytes_read();
        ledger::Store::Loaded loaded = ledger::Store(dir, limits).load();
        EXPECT_LT(bytes_read() - before, std::uint64_t{64} << 10) << "nothing but records read";
        EXPECT_EQ(loaded.items, std::vector<Item>{own});
        EXPECT_EQ(loaded.ignored, (std::vector<ledger::Ignored>{{planted, c.why}}));
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(planted))) << "left where it is";
        EXPECT_EQ(ledger::Store(dir, limits).read("1-planted"), std::nullopt) << "nor read by its id";
    }
}

// The folder itself: a link or another user's folder is refused whole, nothing in it read; one left open
// to all by an earlier run is made 0700 again, and what the user keeps there is hers.
TEST(Ledger, AFolderThatIsNotTheUsersOwnIsRefusedWhole) {
    test::TempHome home;
    const auto dir = home.path() / "u";
    const auto elsewhere = home.path() / "elsewhere";
    const Item own{"0-own", {{"kind", "text"}, {"text", "Compte rendu"}}, ""};
    struct Case {
        std::string_view name;
        std::function<void()> make;          // the folder at `dir`, holding `own`
        std::optional<std::error_code> why;  // none: listed
        bool as_root_only = false;
    };
    const Case cases[] = {
        {"a link to a folder holding an item",
         [&] {
             ASSERT_TRUE(ledger::Store(elsewhere, {}).put(own));
             std::filesystem::create_directory_symlink(elsewhere, dir);
         },
         files::Refusal::symbolic_link},
        {"another user's folder",
         [&] {
             ASSERT_TRUE(ledger::Store(dir, {}).put(own));
             ASSERT_EQ(::chown(dir.c_str(), test::other_uid, test::other_uid), 0);
         },
         files::Refusal::other_owner, true},
        {"a folder open to all",
         [&] {
             ASSERT_TRUE(ledger::Store(dir, {}).put(own));
             ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.as_root_only && ::geteuid() != 0) {
            continue;
        }
        std::filesystem::remove_all(dir);
        std::filesystem::remove_all(elsewhere);
        c.make();
        ledger::Store store(dir, {});
        ledger::Store::Loaded loaded = store.load();
        if (!c.why) {
            EXPECT_EQ(loaded.items, std::vector<Item>{own});
            EXPECT_TRUE(loaded.ignored.empty());
            EXPECT_EQ(mode_of(dir), 0700u) << "made the user's own again";
            continue;
        }
        EXPECT_TRUE(loaded.items.empty());
        EXPECT_EQ(loaded.ignored, (std::vector<ledger::Ignored>{{dir, *c.why}}));
        EXPECT_EQ(store.read(own.id), std::nullopt);
        EXPECT_FALSE(store.put(Item{"1-new", {{"kind", "text"}}, ""})) << "nothing written there";
        EXPECT_FALSE(std::filesystem::exists(dir / "1-new.item"));
    }
}

// Past the folder's limits, counted oldest first, a file is not read: an earlier run cannot have left
// more, and what does not fit would otherwise be offered and held.
TEST(Ledger, WhatIsPastTheFoldersLimitsIsNotRead) {
    test::TempHome home;
    const auto dir = home.path() / "u";
    ASSERT_TRUE(files::ensure_private_dir(dir));
    std::vector<Item> items;
    for (int i = 0; i < 4; ++i) {
        items.push_back(Item{fmt::format("{}-item", i), {{"kind", "recording"}}, std::string(1000, 'a' + i)});
        ASSERT_TRUE(files::write_atomic(dir / (items.back().id + ".item"), ledger::encode(items.back())));
    }
    struct Case {
        std::string_view name;
        ledger::Limits limits;
        std::size_t listed;
    };
    const std::size_t item_size = ledger::encode(items[0]).size();
    const Case cases[] = {
        {"by count", {.items = 2}, 2},
        {"by bytes", {.items = 10, .bytes = 3 * item_size}, 3},
        {"by an item's bytes", {.items = 10, .bytes = 1 << 20, .item_bytes = item_size - 1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ledger::Store::Listing listing = ledger::Store(dir, c.limits).list();
        ASSERT_EQ(listing.items.size(), c.listed);
        for (std::size_t i = 0; i < c.listed; ++i) {
            EXPECT_EQ(listing.items[i].id, items[i].id) << "oldest first";
        }
        ASSERT_EQ(listing.ignored.size(), items.size() - c.listed);
        for (const ledger::Ignored& file : listing.ignored) {
            EXPECT_TRUE(file.why == ledger::Damage::past_limits || file.why == files::Refusal::too_large)
                << file.why.message();
        }
    }
}

// The refresh loop lists the folder at each of its passes: a file as it was at the last listing (the same
// inode, size and times) is not opened again; one written anew since is.
TEST(Ledger, AListingReadsOnlyTheFilesThatChanged) {
    test::TempHome home;
    const auto dir = home.path() / "u";
    ledger::Store store(dir, {});
    std::vector<Item> items;
    for (int i = 0; i < 20; ++i) {
        items.push_back(Item{ledger::new_item_id(), {{"kind", "upload"}, {"n", i}}, wav_bytes(100'000)});
        ASSERT_TRUE(store.put(items.back()));
    }
    std::uint64_t before = bytes_read();
    ASSERT_EQ(store.list().items.size(), items.size());
    const std::uint64_t first = bytes_read() - before;
    EXPECT_GT(first, 0u);
    // The read of /proc/self/io itself counts some hundred bytes.
    EXPECT_LE(first, items.size() * 4096 + 1024) << "each record read, none of the audio";

    before = bytes_read();
    ledger::Store::Listing again = store.list();
    EXPECT_LT(bytes_read() - before, 1024u) << "nothing changed: nothing read";
    ASSERT_EQ(again.items.size(), items.size());
    EXPECT_EQ(again.items[3].record, items[3].record);

    Item changed = items[3];
    changed.record["n"] = 33;
    ASSERT_TRUE(store.put(changed));
    before = bytes_read();
    ledger::Store::Listing third = store.list();
    EXPECT_LE(bytes_read() - before, 4096u + 1024) << "only the item written anew";
    ASSERT_EQ(third.items.size(), items.size());
    EXPECT_EQ(third.items[3].record, changed.record);
    EXPECT_EQ(store.read(changed.id), changed);
}

// The format on disk is a line of the record's JSON, its audio's size in it, then the audio: an item
// an earlier version wrote reads, and a put writes the same bytes.
TEST(Ledger, AnItemAnEarlierVersionWroteStillReads) {
    test::TempHome home;
    auto dir = home.path() / "u";
    ASSERT_TRUE(files::ensure_private_dir(dir));
    const std::string written = "{\"audioBytes\":5,\"kind\":\"recording\",\"mode\":{\"id\":\"tpl\"}}\nRI\nFF";
    ASSERT_TRUE(files::write_atomic(dir / "000001-a.item", written));
    const Item item{"000001-a", {{"kind", "recording"}, {"mode", {{"id", "tpl"}}}}, "RI\nFF"};

    ledger::Store store(dir, {});
    EXPECT_EQ(store.list().items, (std::vector<Listed>{{item.id, item.record, 5}}));
    EXPECT_EQ(store.read(item.id), item);
    EXPECT_EQ(store.load().items, std::vector<Item>{item});
    ASSERT_TRUE(store.put(item));
    EXPECT_EQ(files::read(dir / "000001-a.item"), written);
}
