// The audio of a recording under way: on disk and synced within its period while the recording still
// runs (a kill loses at most that), never written through a link, and gone with its item.
#include "core/storage/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/storage/ledger.h"
#include "support/eventually.h"
#include "support/temp_home.h"

using namespace tavorin;
using namespace std::chrono_literals;

namespace {

std::string chunk(char fill, std::size_t size = 8000) {
    return std::string(size, fill);
}

}  // namespace

TEST(AudioJournal, WhatIsAppendedIsSyncedWithinItsPeriodWhileTheRecordingRuns) {
    test::TempHome home;
    const std::filesystem::path dir = *ledger::default_dir();
    // The short period lets the test see a sync soon; the 5 s allowed below are only a ceiling for
    // a slow machine.
    auto journal = ledger::AudioJournal::open(dir, "take-1", {.sync_every = 20ms});
    ASSERT_TRUE(journal) << journal.error().message();
    std::string appended;
    for (char fill : {'a', 'b', 'c'}) {
        (*journal)->append(chunk(fill));
        appended += chunk(fill);
    }
    // Nobody closes or flushes it: this is what a kill would leave.
    ASSERT_TRUE(test::eventually([&] { return (*journal)->synced() == appended.size(); }, 5s));
    // Read while the journal is still open: the three chunks, 24000 bytes, must be there in the
    // order they were appended.
    EXPECT_EQ(ledger::read_journal(dir, "take-1"), appended);
    struct stat info {};
    ASSERT_EQ(::stat(ledger::journal_path(dir, "take-1").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    (*journal)->append("de");
    (*journal)->close();
    EXPECT_EQ(ledger::read_journal(dir, "take-1"), appended + "de") << "the close writes what was queued";
    (*journal)->append("after");
    // synced() counts bytes: 24000 and the 2 of "de". The late append is dropped without becoming
    // an error, as the next line checks.
    EXPECT_EQ((*journal)->synced(), appended.size() + 2) << "nothing is taken once closed";
    EXPECT_FALSE((*journal)->error());
}

TEST(AudioJournal, ALinkInPlaceOfTheJournalIsNeverWrittenThrough) {
    test::TempHome home;
    const std::filesystem::path dir = *ledger::default_dir();
    std::filesystem::create_directories(dir);
    const std::filesystem::path target = home.path() / "elsewhere.txt";
    // The link's target does not exist, so an open that followed the link and created the file
    // would leave elsewhere.txt behind. Its absence at the end shows that nothing went through.
    std::filesystem::create_symlink(target, ledger::journal_path(dir, "take-2"));
    auto journal = ledger::AudioJournal::open(dir, "take-2");
    EXPECT_FALSE(journal);
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(AudioJournal, TheJournalGoesWithItsItem) {
    test::TempHome home;
    const std::filesystem::path dir = *ledger::default_dir();
    ledger::Store store(dir, {});
    // The item holds no audio yet; its id is also the journal's, and that is how the store finds
    // the journal to remove.
    const ledger::Item item{ledger::new_item_id(), {{"kind", "recording"}, {"step", "recording"}}, ""};
    ASSERT_TRUE(store.put(item));
    {
        // The journal lives in this block only, so it is destroyed before its item is removed.
        auto journal = ledger::AudioJournal::open(dir, item.id);
        ASSERT_TRUE(journal);
        (*journal)->append(chunk('x'));
        (*journal)->flush();
    }
    // Shows that the journal was there, without which its absence after the removal would prove
    // nothing.
    ASSERT_TRUE(ledger::read_journal(dir, item.id));
    store.remove(item.id);
    EXPECT_FALSE(std::filesystem::exists(ledger::journal_path(dir, item.id)));
    EXPECT_TRUE(store.load().items.empty());
    EXPECT_TRUE(store.load().ignored.empty()) << "a journal is no item of its own";
}
