#include "core/storage/ledger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/storage/files.h"
#include "support/temp_home.h"

using namespace tavorin;
using ledger::Item;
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

TEST(Ledger, AFileThatIsNotAnItemIsLeftWhereItIs) {
    test::TempHome home;
    auto dir = home.path() / "u";
    ASSERT_TRUE(files::ensure_private_dir(dir));
    const std::string bad[] = {"no line", "{\"audioBytes\":5}\nabc", "[1]\n", "{\"kind\":\"text\"}\n"};
    for (std::size_t i = 0; i < std::size(bad); ++i) {
        ASSERT_TRUE(files::write_atomic(dir / ("0" + std::to_string(i) + ".item"), bad[i]));
    }
    ledger::Store::Loaded loaded = ledger::Store(dir, {}).load();
    EXPECT_TRUE(loaded.items.empty());
    EXPECT_EQ(loaded.unreadable.size(), std::size(bad));
    for (const auto& path : loaded.unreadable) {
        EXPECT_TRUE(std::filesystem::exists(path));
    }
    EXPECT_FALSE(ledger::Store(dir, {}).put(Item{"../x", {}, ""})) << "an id is a name in the folder";
}
