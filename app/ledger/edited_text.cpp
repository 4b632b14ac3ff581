#include "app/ledger/edited_text.h"

#include <thread>
#include <utility>
#include <vector>

#include "app/ledger/ledger.h"
#include "core/base/tasks.h"

namespace tavorin::ledger {
namespace {

bool same_item(const std::weak_ptr<const LedgerEntry>& a, const std::weak_ptr<const LedgerEntry>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

EditedTextWriter::EditedTextWriter(Write write, std::function<EditTiming()> timing)
    : shared_(std::make_shared<Shared>()) {
    shared_->write = std::move(write);
    shared_->timing = std::move(timing);
}

void EditedTextWriter::edited(const LedgerHold& item, HeldFailure card) {
    if (!item) {
        return;  // not on disk: the card already says it is kept in memory only
    }
    std::weak_ptr<const LedgerEntry> weak = item;
    {
        std::lock_guard lock(shared_->mutex);
        // Only the newest edit of each card waits: an older one is never written after it.
        auto& waiting = shared_->waiting;
        std::erase_if(waiting, [&](const Edit& edit) { return same_item(edit.item, weak); });
        waiting.push_back(Edit{std::move(weak), std::move(card)});
        if (std::exchange(shared_->writing, true)) {
            return;
        }
    }
    auto task = tasks::spawn([shared = shared_] { run(shared); });
    if (!task.valid()) {
        // No thread: the item keeps the text it had; the card writes it anew when it is held or moved.
        std::lock_guard lock(shared_->mutex);
        shared_->waiting.clear();
        shared_->writing = false;
    }
}

void EditedTextWriter::run(const std::shared_ptr<Shared>& shared) {
    while (true) {
        std::this_thread::sleep_for(shared->timing().settle);
        std::vector<Edit> settled;
        {
            std::lock_guard lock(shared->mutex);
            if (shared->waiting.empty()) {
                shared->writing = false;
                return;
            }
            settled = std::exchange(shared->waiting, {});
        }
        for (const Edit& edit : settled) {
            // Held while it is written: a card let go meanwhile removes its item after this write,
            // never before it.
            LedgerHold item = edit.item.lock();
            if (!item || ending()) {
                continue;  // the card is gone, or what the folder holds is the next start's now
            }
            (void)shared->write(*item, edit.card);  // a failure is said by the write itself
        }
    }
}

void text_edited(const LedgerHold& item, HeldFailure card) {
    // Never destroyed: a write may still run while the process exits.
    static EditedTextWriter& writer = *new EditedTextWriter(rewrite_text, [] { return edit_timing.get(); });
    writer.edited(item, std::move(card));
}

}  // namespace tavorin::ledger
