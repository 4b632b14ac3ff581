#pragma once
// An item of the ledger of unfinished work, held by the work it keeps (a kept recording, the text of a
// card, a run under way): its file leaves the folder when the last holder lets it go, its last write
// confirmed or the doctor done with it; never once the agent has begun to end, nor when its account's
// work ended (kept for later: offered again when that account signs in).
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/ledger/kept_place.h"

namespace tavorin {

// How far a dictation got, as its item says: each step is written before it is taken, so that the next
// start offers it from there.
enum class RecordStep {
    Recording,    // its audio in the journal beside the item, as it is captured
    Stopped,      // the whole recording in the item
    Transcribed,  // its text
    Inserting,    // about to be pasted or written into the page: it may be in the document already
    Sending,      // about to be sent for its report: the service may have it already
};

// An item that an earlier run wrote, offered again by this one.
struct Offered {
    // Where its text was going, as the item said; none when it said nothing of it (an older run's).
    std::optional<ledger::KeptPlace> place;
    // Offered as a text (not a recording, whose retry this run makes a text of its own).
    bool text = false;
};

class LedgerEntry {
  public:
    // Counted among the items held in memory until it goes: those are never offered again meanwhile.
    explicit LedgerEntry(std::string id, std::optional<Offered> offered = std::nullopt);
    ~LedgerEntry();
    LedgerEntry(const LedgerEntry&) = delete;
    LedgerEntry& operator=(const LedgerEntry&) = delete;

    const std::string& id() const { return id_; }
    // Its file stays when the last holder lets it go: the work is let go for now, not done with.
    void keep_for_later() const { kept_for_later_.store(true); }
    // The step its file says; a rewrite (an edit of the card's text) keeps it.
    RecordStep step() const { return step_.load(); }
    void set_step(RecordStep step) const { step_.store(step); }
    // What it keeps may be done already (pasted, sent): never done again by the dictation gesture alone.
    bool maybe_done() const {
        RecordStep now = step();
        return now == RecordStep::Inserting || now == RecordStep::Sending;
    }
    // Offered again from an earlier run: its place stays as that run wrote it, whatever the window the
    // card's owner names since.
    const std::optional<Offered>& offered() const { return offered_; }
    // When its destination was first written: `now` at the first call, the same at every later one.
    std::chrono::system_clock::time_point placed_at(std::chrono::system_clock::time_point now) const;

  private:
    std::string id_;
    std::optional<Offered> offered_;
    mutable std::atomic<std::chrono::system_clock::rep> placed_at_{0};
    mutable std::atomic<bool> kept_for_later_{false};
    mutable std::atomic<RecordStep> step_{RecordStep::Stopped};
};

// None: the item is not on disk (the folder was full, the write failed, or nothing asked for it yet).
using LedgerHold = std::shared_ptr<const LedgerEntry>;

}  // namespace tavorin
