// One agent a folder of unfinished work: the agent that takes it at its start keeps every other out, and
// an agent that finds it taken (another login of the same user on the same home) reads, writes and
// removes nothing there, its own cards saying that their work is in memory only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ledger/ledger.h"
#include "core/storage/folder_lock.h"
#include "support/temp_home.h"

using namespace tavorin;

namespace {

HeldFailure kept_text(std::string text) {
    HeldFailure failure;
    failure.message = "Aucun champ texte actif";
    failure.pending_text = std::move(text);
    return failure;
}

class OneAgentAFolder : public ::testing::Test {
  protected:
    void SetUp() override { ledger::set_limits({}); }
    void TearDown() override { ledger::set_limits({}); }

    std::vector<ledger::Item> on_disk() { return ledger::Store(dir_, {}).load().items; }

    test::TempHome home_;
    std::filesystem::path dir_ = ledger::default_dir().value();
};

}  // namespace

TEST_F(OneAgentAFolder, TheAgentThatTakesTheFolderKeepsEveryOtherOut) {
    ASSERT_TRUE(ledger::take_folder());
    EXPECT_TRUE(ledger::take_folder()) << "taken again by the same run";
    auto other = files::FolderLock::take(dir_);
    ASSERT_FALSE(other) << "another agent took the folder too";
    EXPECT_TRUE(files::is_held_elsewhere(other.error())) << other.error().message();

    HeldFailure card = kept_text("Le patient va bien.");
    ledger::keep(card);
    EXPECT_TRUE(card.text_ledger) << card.message;
    EXPECT_EQ(on_disk().size(), 1u);
}

TEST_F(OneAgentAFolder, AnAgentThatFindsTheFolderTakenLeavesItAlone) {
    // Ids in the order the folder lists them.
    const ledger::Item left{"1-text", {{"kind", "text"}, {"text", "Compte rendu"}}, ""};
    const ledger::Item upload{"2-upload", {{"kind", "upload"}, {"account", "dr"}}, "RIFF"};
    {
        ledger::Store first(dir_, {});
        ASSERT_TRUE(first.put(left));
        ASSERT_TRUE(first.put(upload));
    }
    auto first = files::FolderLock::take(dir_);  // the agent that started first
    ASSERT_TRUE(first) << first.error().message();

    EXPECT_FALSE(ledger::take_folder());
    EXPECT_EQ(ledger::store(), nullptr) << "nothing to offer from the folder";
    EXPECT_TRUE(ledger::named_for_account("upload", "dr").empty()) << "nothing to send again from it";
    EXPECT_EQ(ledger::held(), 0u) << "its end counts nothing of the first agent's as its own";

    // This run's own work: kept in memory, and its card says so.
    HeldFailure card = kept_text("Le patient va bien.");
    ledger::keep(card);
    EXPECT_FALSE(card.text_ledger);
    EXPECT_NE(card.message.find(ledger::kNotWritten), std::string::npos) << card.message;
    EXPECT_FALSE(ledger::put_named("consultation-1", {{"kind", "consultation"}, {"account", "dr"}}));
    // A hold of the first agent's item's id let go, a named item sent: nothing removed there.
    { LedgerEntry same_id(left.id); }
    ledger::remove_named(upload.id);
    EXPECT_EQ(on_disk(), (std::vector<ledger::Item>{left, upload}));

    // The first agent ends: this run goes on as its card said, in memory only.
    { files::FolderLock gone = std::move(*first); }
    EXPECT_FALSE(ledger::take_folder());
    EXPECT_EQ(ledger::store(), nullptr);
}
