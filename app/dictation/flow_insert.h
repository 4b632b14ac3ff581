#pragma once
// The last step of every dictation and report action: the forms of the text to insert, the insertion on
// a thread of its own (the practice system's titled fields first, else the insertion route), the line of
// the insertion log, and the widget's result phase. A failed insertion keeps its text and payload.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/agent/settable.h"
#include "app/owner/work_owner.h"
#include "core/storage/insertions.h"
#include "desktop/backend.h"
#include "desktop/paste.h"
#include "desktop/route.h"
#include "shell/app.h"

namespace tavorin::record {
class DictationRecord;
}

namespace tavorin::flow {

class InsertionUnderWay;
using tavorin::InsertJob;

struct InsertTiming {
    std::chrono::milliseconds done_shown{2500};  // a success card before the widget goes back to Idle
    // Behind another insertion: the clipboard is the process's one owner, so pastes take turns.
    std::chrono::milliseconds turn_wait{std::chrono::minutes(5)};
    // The raw save a kept report's text must follow; beyond its own request limits.
    std::chrono::milliseconds save_wait{std::chrono::minutes(10)};
};

// The durations of the insertions; tests shrink them before anything is inserted.
inline Settable<InsertTiming> insert_timing;

// --- payload builders
// Any thread.
desktop::InsertPayload transcript_payload(const shell::AppHandle& app, std::string text);
// A take joined at the caret: one space in front of every form when `lead_space`. Any thread.
desktop::InsertPayload take_payload(const shell::AppHandle& app, std::string_view take, bool lead_space);
// Any thread.
desktop::InsertPayload report_payload(const shell::AppHandle& app, std::string_view markdown);

// The kept text's payload: the kept one while the text is unchanged, else the plain form of the edit.
// Any thread.
[[nodiscard]] std::optional<desktop::InsertPayload> pending_payload(const shell::AppHandle& app);

// What `insert_text` gives: the route's report, the outcome and the target's display name.
struct InsertAttempt {
    paste::InsertReport report;
    InsertionOutcome outcome = InsertionOutcome::FailedNotPasted;
    std::optional<std::string> app_name;
    Moved moved = Moved::Nothing;  // what the gate found moved; nothing was written then
};

// What the widget shows after an insertion: a done card, or a failure that keeps the text.
struct InsertResult {
    bool done = false;
    std::string message;
    bool operator==(const InsertResult&) const = default;
};
InsertResult insertion_result(InsertionOutcome outcome, std::string_view mode,
                              const std::optional<std::string>& app_name);

// The outcome of one general-route insertion.
InsertionOutcome outcome_of(const paste::InsertReport& report);

// Sets Inserting and inserts on a thread of its own, only where `owner` is in front (its account,
// consultation and exam, its window and page); elsewhere the text stays on a card with its owner.
// `drafted`: a card's text as the card was made, which its report may still hold.
// `record`: the dictation's own, which the insertion carries to its outcome; else the card's item, or
// one of the insertion's own.
void spawn_insertion(const shell::AppHandle& app, desktop::InsertPayload payload, InsertJob job,
                     WorkOwner owner, std::optional<std::string> drafted = std::nullopt,
                     std::shared_ptr<record::DictationRecord> record = nullptr);
// Blocking. `under_way` is told right before the text is written.
void insertion_thread(shell::AppHandle app, desktop::InsertPayload payload, InsertJob job, WorkOwner owner,
                      std::optional<std::string> drafted = std::nullopt,
                      const InsertionUnderWay* under_way = nullptr);
// Blocking: through the gate.
[[nodiscard]] InsertAttempt insert_text(const shell::AppHandle& app, const WorkOwner& owner,
                                        const desktop::InsertPayload& payload);
// Whether the job's text may go into the practice system's titled fields: a report, not a cursor
// dictation or a live take.
[[nodiscard]] bool may_fill_titled_fields(const InsertJob& job);
// True when the practice system's fields took the report (or a failure was shown for it). Blocking.
[[nodiscard]] bool insert_axenita_sections(const shell::AppHandle& app, const desktop::InsertPayload& payload,
                                           const InsertJob& job, const WorkOwner& owner);

// Done "Inséré · {name}", back to Idle after the done time. Any thread.
void show_inserted(const shell::AppHandle& app, std::optional<std::string> app_name);
// Done with the message, back to Idle after the done time. Any thread.
void show_done(const shell::AppHandle& app, std::string message);
// Sleeps the done time, then Idle when the phase is still Done. Blocking.
void done_timer_thread(shell::AppHandle app);

// --- the insertion log
// Appends to the agent's log, if it has one; a failure is only logged. Any thread.
void append_outcome(const shell::AppHandle& app, const InsertionRecord& record);
// The record of a dictation that ended before any insertion. Any thread.
void record_outcome(const shell::AppHandle& app, InsertionOutcome outcome, const InsertJob& job);

}  // namespace tavorin::flow
