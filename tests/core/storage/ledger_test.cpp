#include "core/storage/ledger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/storage/files.h"
#include "core/storage/journal.h"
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
    EXPECT_TRUE(loaded.unreadable.empty());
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
    EXPECT_EQ(loaded.unreadable.size(), std::size(bad) + 2);
    for (const auto& path : loaded.unreadable) {
        EXPECT_TRUE(std::filesystem::exists(path));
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
    EXPECT_TRUE(listing.unreadable.empty());
    EXPECT_LT(listed, recording.audio.size() / 10) << "the recording's audio stays on disk";

    before = bytes_read();
    EXPECT_EQ(store.read(recording.id), recording);
    EXPECT_GE(bytes_read() - before, recording.audio.size());
    EXPECT_EQ(store.read(text.id), text);
    store.remove(recording.id);
    EXPECT_EQ(store.read(recording.id), std::nullopt) << "done with: it left the folder";
    EXPECT_EQ(store.read("../u/" + text.id), std::nullopt) << "an id is a name in the folder";
}

// A file that could only be taken whole to find out that it is no item is refused from its first line
// and its size: neither a huge file nor an endless first line is read through.
TEST(Ledger, AHugeFileOrAnEndlessFirstLineIsListedWithoutReadingIt) {
    test::TempHome home;
    auto dir = home.path() / "u";
    ASSERT_TRUE(files::ensure_private_dir(dir));
    constexpr std::uint64_t kHuge = std::uint64_t{8} << 30;
    const std::string within =
        R"({"kind":"text","x":")" + std::string(ledger::kRecordLimit - 37, 'x') + R"(","audioBytes":0})";
    ASSERT_EQ(within.size(), ledger::kRecordLimit);
    const std::string past =
        R"({"kind":"text","x":")" + std::string(ledger::kRecordLimit - 36, 'x') + R"(","audioBytes":0})";
    struct Case {
        std::string_view name;
        std::string head;
        std::uint64_t size;
        std::optional<std::uint64_t> audio_bytes;  // none: unreadable
    };
    const Case cases[] = {
        {"a huge item whose size its record gives",
         R"({"kind":"recording","audioBytes":8589934547})"
         "\n",
         kHuge, kHuge - 45},
        {"a huge file whose size is not its record's", "{\"kind\":\"recording\",\"audioBytes\":5}\n", kHuge,
         std::nullopt},
        {"no line end in a huge file", "{\"kind\":\"recording\"", kHuge, std::nullopt},
        {"a first line as long as a record may be", within + "\n", within.size() + 1, 0},
        {"a first line a byte past it", past + "\n", past.size() + 1, std::nullopt},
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
            EXPECT_TRUE(listing.unreadable.empty());
        } else {
            EXPECT_TRUE(listing.items.empty());
            EXPECT_EQ(listing.unreadable, std::vector<std::filesystem::path>{dir / "a.item"});
        }
    }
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
