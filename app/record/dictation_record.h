#pragma once
// One dictation, from the press that starts it to its outcome, as one item of the ledger of unfinished
// work that says how far it got. The road that carries the dictation writes each step through its record
// before it takes the step: the audio as it is captured (a journal beside the item, synced once a
// second off the audio thread), the whole recording at the stop, its text, "about to be pasted", "about
// to be sent". The outcome lets the record go, and its item with it. A crash, a kill or a power cut
// leave the item to the next start, which offers it from where it stopped (app/ledger/ledger.h).
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/agent/settable.h"
#include "app/dictation/flow.h"
#include "app/dictation/recorder.h"
#include "app/ledger/entry.h"
#include "core/storage/journal.h"

namespace tavorin::record {

// How often the audio under way is synced; tests shorten it.
inline Settable<ledger::JournalTiming> journal_timing;

class DictationRecord : public std::enable_shared_from_this<DictationRecord> {
  public:
    // At the press, before the first sample: the dictation's mode and owner on disk, its audio to be
    // appended as it comes. A folder that refuses it leaves the dictation in memory only (agent.log says
    // so), never stops it. Blocking: one small write.
    [[nodiscard]] static std::shared_ptr<DictationRecord> begin(const Mode& mode, const WorkOwner& owner);
    // A report asked with no dictation of its own (the normal exam), from its press: on disk as about to
    // be sent until its text comes. Blocking: one small write.
    [[nodiscard]] static std::shared_ptr<DictationRecord> begin_request(const Mode& mode, const WorkOwner& owner);
    // The record of work whose item exists already (a kept recording retried, a card's text inserted);
    // none given: the record writes one at its first step, as for work that was never on disk.
    [[nodiscard]] static std::shared_ptr<DictationRecord> adopt(LedgerHold held,
                                                                std::optional<KeptRecording> recording = {});

    ~DictationRecord();
    DictationRecord(const DictationRecord&) = delete;
    DictationRecord& operator=(const DictationRecord&) = delete;

    // The recorder's sink: each chunk into the journal, never waiting for the disk, then to `next`.
    [[nodiscard]] recorder::LiveSink sink(recorder::LiveSink next = nullptr);

    // Each step on disk before the caller takes it; false when it could not be written (agent.log and
    // `words` say why: the card adds them). Blocking.
    bool stopped(const KeptRecording& kept, std::optional<std::string_view>* words = nullptr);
    bool transcribed(const HeldFailure& text, std::optional<std::string_view>* words = nullptr);
    // The card's text in the record's item, with its recording when the card keeps one too; the card
    // holds the item from here. False: it could not be written, the card keeps it in memory only.
    bool hold_on(HeldFailure& card);
    // About to be pasted or written into the page: the next start says it may be there already.
    bool inserting();
    // About to be sent for its report: the next start says the service may have it already.
    bool sending();

    // The item's hold, for the card, the insertion or the run that carries the dictation on; none while
    // nothing is on disk.
    [[nodiscard]] LedgerHold hold() const;
    // The step written last.
    [[nodiscard]] RecordStep step() const;
    // Whose the dictation is, as its press fixed it (an adopted record: its recording's, else none).
    [[nodiscard]] WorkOwner owner() const;

  private:
    explicit DictationRecord(LedgerHold entry);
    void close_journal();

    mutable std::mutex mutex_;
    LedgerHold entry_;
    bool on_disk_ = false;
    std::unique_ptr<ledger::AudioJournal> journal_;
    std::optional<KeptRecording> recording_;  // what the item holds now: a recording or a text
    std::optional<HeldFailure> text_;
    WorkOwner owner_;
};

using Record = std::shared_ptr<DictationRecord>;

}  // namespace tavorin::record
