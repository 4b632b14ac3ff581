/*
 * Keeps one dictation's recording or text in memory and writes it to a single ledger entry again
 * at each step, so the entry carries both the content and how far the work got. Audio chunks take
 * a separate path: the sink appends them to a journal, which is closed before the stop or the text
 * is written. One non-recursive mutex guards the record's state, so methods that call each other
 * do so without holding it. The result of the latest write decides whether hold() hands the entry
 * out.
 */
#include "app/record/dictation_record.h"

#include "app/ledger/ledger.h"
#include "core/base/ids.h"
#include "core/base/log.h"

namespace tavorin::record {
namespace {

constexpr std::string_view kTarget = "tavorin_agent::ledger";

}  // namespace

DictationRecord::DictationRecord(LedgerHold entry) : entry_(std::move(entry)) {}

// A record dropped before its stop still closes its journal here; after stopped() or transcribed()
// there is nothing left to close.
DictationRecord::~DictationRecord() {
    close_journal();
}

std::shared_ptr<DictationRecord> DictationRecord::begin(const Mode& mode, const WorkOwner& owner) {
    std::shared_ptr<DictationRecord> record(new DictationRecord(ledger::new_entry(RecordStep::Recording)));
    // As a stop would keep it: a retry of what a crash leaves goes into its consultation's report.
    KeptRecording under_way{.report_id = owner.consultation.value_or(new_id()),
                            .take = api::AudioTake::create(0),
                            .mode = mode,
                            .owner = owner};
    // recording_ stays empty here, so sending() returns false until stopped() has supplied a
    // recording.
    std::lock_guard lock(record->mutex_);
    record->owner_ = owner;
    record->on_disk_ = ledger::write_recording(*record->entry_, under_way, RecordStep::Recording);
    if (!record->on_disk_) {
        return record;  // kept in memory: the stop writes it whole, or its card says why not
    }
    if (std::shared_ptr<ledger::Store> folder = ledger::store()) {
        auto journal = ledger::AudioJournal::open(folder->dir(), record->entry_->id(), journal_timing.get());
        if (journal) {
            record->journal_ = std::move(*journal);
        } else {
            log::warn(kTarget, "recording under way: its audio is not written as it comes ({})",
                      journal.error().message());
        }
    }
    return record;
}

std::shared_ptr<DictationRecord> DictationRecord::begin_request(const Mode& mode, const WorkOwner& owner) {
    // Neither a recording nor a text is set, so sending() and inserting() both return false until
    // transcribed() stores the text.
    std::shared_ptr<DictationRecord> record(new DictationRecord(ledger::new_entry(RecordStep::Sending)));
    std::lock_guard lock(record->mutex_);
    record->owner_ = owner;
    record->on_disk_ = ledger::write_request(*record->entry_, mode, owner);
    return record;
}

std::shared_ptr<DictationRecord> DictationRecord::adopt(LedgerHold held,
                                                        std::optional<KeptRecording> recording) {
    // Read before the move below, which would leave held empty.
    bool on_disk = held != nullptr;
    std::shared_ptr<DictationRecord> record(
        new DictationRecord(on_disk ? std::move(held) : ledger::new_entry(RecordStep::Recording)));
    record->on_disk_ = on_disk;
    if (recording) {
        // Copied out before the recording is moved into the record.
        record->owner_ = recording->owner;
        recording->ledger = nullptr;  // the record holds the entry itself
        record->recording_ = std::move(recording);
    }
    return record;
}

recorder::LiveSink DictationRecord::sink(recorder::LiveSink next) {
    // A weak reference: a sink kept by the recorder does not keep the record alive. Once the
    // record is gone, chunks go to next alone.
    std::weak_ptr<DictationRecord> weak = weak_from_this();
    return [weak, next = std::move(next)](std::string chunk) {
        if (auto record = weak.lock()) {
            // The lock ends with this block, so next runs without it. It is also released before
            // the shared pointer above, which matters if that is the last one: the destructor
            // takes the same mutex.
            std::lock_guard lock(record->mutex_);
            if (record->journal_) {
                record->journal_->append(chunk);
            }
        }
        if (next) {
            next(std::move(chunk));
        }
    };
}

void DictationRecord::close_journal() {
    // Taken out under the lock and closed after it, so a sink call need not wait for the close.
    // The move leaves journal_ null: later chunks skip it and a second call does nothing.
    std::unique_ptr<ledger::AudioJournal> journal;
    {
        std::lock_guard lock(mutex_);
        journal = std::move(journal_);
    }
    if (journal) {
        journal->close();
    }
}

bool DictationRecord::stopped(const KeptRecording& kept, std::optional<std::string_view>* words) {
    // Must come before the lock, since close_journal() takes the same mutex.
    close_journal();
    std::lock_guard lock(mutex_);
    recording_ = kept;
    recording_->ledger = nullptr;
    text_.reset();
    on_disk_ = ledger::write_recording(*entry_, *recording_, RecordStep::Stopped, words);
    // The journal is removed only after a successful write; if the write fails, it is left in
    // place.
    if (on_disk_) {
        // The whole recording is in the item now.
        if (std::shared_ptr<ledger::Store> folder = ledger::store()) {
            ledger::remove_journal(folder->dir(), entry_->id());
        }
    }
    return on_disk_;
}

bool DictationRecord::transcribed(const HeldFailure& text, std::optional<std::string_view>* words) {
    close_journal();
    std::lock_guard lock(mutex_);
    text_ = text;
    text_->text_ledger = nullptr;
    if (text_->kept) {
        text_->kept->ledger = nullptr;  // a card keeping its recording too: one item keeps both
    }
    // The entry now carries the text, so a later sending() finds no recording and returns false.
    recording_.reset();
    on_disk_ = ledger::write_text(*entry_, *text_, RecordStep::Transcribed, words);
    return on_disk_;
}

bool DictationRecord::hold_on(HeldFailure& card) {
    // Takes and releases the mutex itself, as hold() does below, so this method must not hold it.
    // The card gets its hold only once the text is written.
    if (!transcribed(card)) {
        return false;
    }
    card.text_ledger = hold();
    if (card.kept) {
        card.kept->ledger = card.text_ledger;
    }
    return true;
}

bool DictationRecord::inserting() {
    std::lock_guard lock(mutex_);
    // Without a text there is nothing to mark: false is returned and on_disk_ keeps its value.
    if (!text_) {
        return false;
    }
    on_disk_ = ledger::write_text(*entry_, *text_, RecordStep::Inserting);
    return on_disk_;
}

bool DictationRecord::sending() {
    std::lock_guard lock(mutex_);
    if (!recording_) {
        return false;
    }
    on_disk_ = ledger::write_recording(*entry_, *recording_, RecordStep::Sending);
    return on_disk_;
}

LedgerHold DictationRecord::hold() const {
    std::lock_guard lock(mutex_);
    // After a failed write this gives null, although the record still has its entry.
    return on_disk_ ? entry_ : nullptr;
}

RecordStep DictationRecord::step() const {
    std::lock_guard lock(mutex_);
    return entry_->step();
}

WorkOwner DictationRecord::owner() const {
    std::lock_guard lock(mutex_);
    return owner_;
}

}  // namespace tavorin::record
