// The writer of a card's edited text: a burst of edits is a few writes, the newest text last and never
// an older one after it, each card's own newest edit written, and nothing written for a card let go or
// once the agent has begun to end.
#include "app/ledger/edited_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/locked.h"
#include "app/ledger/ledger.h"
#include "core/base/tasks.h"

using namespace tavorin;
using namespace std::chrono_literals;

namespace {

constexpr ledger::EditTiming kTiming{.settle = 20ms};

struct Written {
    std::string item;
    std::string text;
    bool operator==(const Written&) const = default;
    friend void PrintTo(const Written& w, std::ostream* out) { *out << w.item << ": " << w.text; }
};

class EditedText : public ::testing::Test {
  protected:
    void TearDown() override {
        ASSERT_TRUE(tasks::drain(10s));
        ledger::set_limits({});  // the end begun by a case is over
    }

    ledger::EditedTextWriter writer(std::chrono::milliseconds write_takes = 0ms) {
        return ledger::EditedTextWriter(
            [this, write_takes](const LedgerEntry& item, const HeldFailure& card) {
                std::this_thread::sleep_for(write_takes);
                written.lock()->push_back(Written{item.id(), *card.pending_text});
                return true;
            },
            [] { return kTiming; });
    }
    static HeldFailure card(std::string text) {
        HeldFailure failure;
        failure.message = "Aucun champ texte actif";
        failure.pending_text = std::move(text);
        return failure;
    }
    std::vector<Written> settled() {
        EXPECT_TRUE(tasks::drain(10s));
        return written.get();
    }

    Locked<std::vector<Written>> written;
};

}  // namespace

// Keystrokes faster than the writer settles, some of them while it writes: few writes, in the order
// typed, the last one the text as it ends.
TEST_F(EditedText, ABurstOfEditsIsAFewWritesTheNewestLast) {
    auto item = std::make_shared<const LedgerEntry>("card");
    ledger::EditedTextWriter edits = writer(15ms);
    constexpr int kKeys = 60;
    for (int typed = 1; typed <= kKeys; ++typed) {
        edits.edited(item, card(std::to_string(typed)));
        std::this_thread::sleep_for(1ms);
    }
    std::vector<Written> writes = settled();
    ASSERT_FALSE(writes.empty());
    EXPECT_LT(writes.size(), kKeys / 4u) << "a burst is written a few times, not at each key";
    EXPECT_EQ(writes.back(), (Written{"card", std::to_string(kKeys)}));
    for (std::size_t i = 1; i < writes.size(); ++i) {
        EXPECT_LT(std::stoi(writes[i - 1].text), std::stoi(writes[i].text)) << "an older text after a newer";
    }
}

// Two cards edited in one settle: each card's newest edit reaches its own item.
TEST_F(EditedText, EachCardsNewestEditIsWritten) {
    auto first = std::make_shared<const LedgerEntry>("first");
    auto second = std::make_shared<const LedgerEntry>("second");
    ledger::EditedTextWriter edits = writer();
    edits.edited(first, card("premier, revu"));
    edits.edited(second, card("second"));
    edits.edited(second, card("second, revu"));
    EXPECT_EQ(settled(), (std::vector<Written>{{"first", "premier, revu"}, {"second", "second, revu"}}));
}

// What is let go before its edit settles, and every edit once the agent has begun to end, is not
// written: the first would bring back an item the doctor is done with, the second would change what
// the next start is offered.
TEST_F(EditedText, NothingIsWrittenForACardLetGoOrOnceTheAgentEnds) {
    ledger::EditedTextWriter edits = writer();
    auto dismissed = std::make_shared<const LedgerEntry>("dismissed");
    edits.edited(dismissed, card("effacé"));
    dismissed.reset();
    EXPECT_TRUE(settled().empty());

    auto kept = std::make_shared<const LedgerEntry>("kept");
    edits.edited(kept, card("avant la fin"));
    ledger::keep_all();
    EXPECT_TRUE(settled().empty());

    edits.edited(nullptr, card("gardé en mémoire seulement"));
    EXPECT_TRUE(settled().empty());
}
