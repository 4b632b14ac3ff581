#pragma once
// The text of a card as the doctor edits it, written over the card's item of the ledger at each edit,
// off the UI thread: a kill right after an edit leaves the text as edited, not as it was dictated.
// Edits in a burst are written together, once the burst has settled: few writes, the newest text last,
// never an older one after it; none once the card's item is let go or the agent has begun to end.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/agent/settable.h"
#include "app/dictation/flow.h"
#include "app/ledger/entry.h"

namespace tavorin::ledger {

struct EditTiming {
    // How long the writer waits after an edit for the next one before it writes.
    std::chrono::milliseconds settle{250};
};

// The edits of one card after another, each written by `write` on a task of the writer's own, one
// write at a time and only the newest edit waiting. Any thread.
class EditedTextWriter {
  public:
    // Writes the card's text over its item; false when it could not (said by `write` itself).
    using Write = std::function<bool(const LedgerEntry& item, const HeldFailure& card)>;
    EditedTextWriter(Write write, std::function<EditTiming()> timing);

    // The card as edited now, for the item that holds it. Returns at once.
    void edited(const LedgerHold& item, HeldFailure card);

  private:
    struct Edit {
        std::weak_ptr<const LedgerEntry> item;
        HeldFailure card;
    };
    struct Shared {
        Write write;
        std::function<EditTiming()> timing;
        std::mutex mutex;
        std::vector<Edit> waiting;  // the newest edit of each card, not written yet
        bool writing = false;       // a task runs and takes `waiting` once it has settled
    };
    static void run(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
};

inline Settable<EditTiming> edit_timing;

// The agent's writer: the shown card's text, as edited, over the card's item (`Agent::card_text_ledger`).
void text_edited(const LedgerHold& item, HeldFailure card);

}  // namespace tavorin::ledger
