#pragma once
// An item of the ledger of unfinished work, held by the work it keeps (a kept recording, the text of a
// card, a run under way): its file leaves the folder when the last holder lets it go, its last write
// confirmed or the doctor done with it; never once the agent has begun to end.
#include <memory>
#include <string>

namespace tavorin {

class LedgerEntry {
  public:
    explicit LedgerEntry(std::string id) : id_(std::move(id)) {}
    ~LedgerEntry();
    LedgerEntry(const LedgerEntry&) = delete;
    LedgerEntry& operator=(const LedgerEntry&) = delete;

    const std::string& id() const { return id_; }

  private:
    std::string id_;
};

// None: the item is not on disk (the folder was full, the write failed, or nothing asked for it yet).
using LedgerHold = std::shared_ptr<const LedgerEntry>;

}  // namespace tavorin
