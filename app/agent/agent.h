#pragma once
// The agent's run-time state: one record shared by every thread for the life of the process, each
// field behind its own lock. Where two are held together, `phase` is taken first; only the queue of
// held failures is taken before it. `running_jobs_per_report` is held while `reports_written` and
// `chosen_report` are taken.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/agent/locked.h"
#include "app/agent/payloads.h"
#include "app/consultation/consultation.h"
#include "app/dictation/flow.h"
#include "app/dictation/pause_record.h"
#include "app/dictation/recorder.h"
#include "app/widget/phase.h"
#include "app/widget/widget_view.h"
#include "core/base/tasks.h"
#include "core/report/templates.h"
#include "core/service/auth.h"
#include "desktop/route.h"

namespace tavorin {

struct Agent {
    explicit Agent(std::optional<std::filesystem::path> log_path) : insertion_log_path(std::move(log_path)) {}

    const std::optional<std::filesystem::path> insertion_log_path;

    Locked<AgentPhase> phase;
    Locked<Mode> mode;
    Locked<TemplateList> templates;
    Locked<std::optional<recorder::RecorderHandle>> recorder;
    Locked<PauseRecord> pause;
    Locked<std::optional<ChosenReport>> chosen_report;
    // How many jobs of each report run, from their registration to their handle's end. Held while
    // `reports_written` and `chosen_report` are taken.
    Locked<std::map<std::string, std::uint64_t>> running_jobs_per_report;
    Locked<std::map<std::string, std::shared_ptr<tasks::FifoLock>>> report_locks;
    // The flag of each running job of a report, raised once the job no longer waits in the
    // consultation's panel (`JobHandle::settle`): the panel counts those still down.
    Locked<std::map<std::string, std::vector<std::shared_ptr<std::atomic<bool>>>>> job_settled_flags;
    Locked<std::optional<widget::Point>> widget_anchor;
    Locked<std::optional<auth::PendingSignIn>> pending_sign_in;
    Locked<std::optional<std::string>> edited_text;
    std::atomic<std::uint64_t> revision{0};
    Locked<std::optional<InlineStatus>> inline_status;
    // The record of the dictation into the widget's text box, from its start to its stop.
    Locked<std::shared_ptr<record::DictationRecord>> inline_record;
    Locked<std::optional<std::pair<std::string, double>>> chip;
    // The report the card's failure belongs to; none while the card shows none.
    Locked<std::optional<std::string>> card_report_id;
    Locked<std::optional<desktop::InsertPayload>> pending_payload;
    Locked<std::optional<KeptRecording>> retry;
    // Whose the kept text on the card is; none while the card keeps none.
    Locked<std::optional<WorkOwner>> card_owner;
    // The kept text's item in the ledger of unfinished work; none while the card keeps none.
    Locked<LedgerHold> card_text_ledger;
    std::atomic<std::size_t> live_takes_under_way{0};  // see flow::TakeUnderWay
    std::atomic<std::size_t> insertions_under_way{0};  // see flow::InsertionUnderWay
    Locked<std::map<std::string, tasks::Task<void>>> save_waiters;
    Locked<ConsultationState> consultation;
    Locked<std::optional<PopMenu>> pop_menu;
    Locked<std::optional<std::string>> live_text;
    // The running recording and the mode it started in; failures waiting for the widget to be free.
    Locked<std::optional<ActiveRecording>> active_recording;
    // When the last recording was stopped at its limit; taken by the press that follows.
    Locked<std::optional<std::chrono::steady_clock::time_point>> limit_stop;
    Locked<HeldFailures> held_failures;
    // Reports that one of their running jobs wrote: only those are inserted when chosen.
    Locked<std::set<std::string>> reports_written;
};

// True while the widget window has been made focusable so the user can type into it. Written on the UI
// thread only.
extern std::atomic<bool> keyboard_granted;

}  // namespace tavorin
