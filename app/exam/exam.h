#pragma once
// Radiology exams announced by the browser extension: the exam on screen, the consultation and template
// of every exam met in this run, and the steps that keep the open consultation on the exam shown:
// waiting out a dictation step, resuming the exam's consultation, preparing the exam with the service's
// choice of template.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "app/agent/settable.h"
#include "app/owner/work_owner.h"
#include "core/base/json.h"
#include "core/report/templates.h"
#include "core/service/api.h"
#include "shell/app.h"
#include "web-bridge/records.h"

namespace tavorin {

// The consultation of one exam.
struct ExamEntry {
    std::string report_id;  // the consultation's id, its report on the service
    std::string exam;
    std::optional<std::string> modality;
    std::optional<std::string> template_id;

    bool operator==(const ExamEntry&) const = default;
};

// Exam key to its entry; memory only.
struct Exams {
    std::mutex mutex;
    std::map<std::string, ExamEntry> entries;
    std::set<std::string> preparing;  // exam keys whose preparation runs
};

// Raised at every accepted exam change: a run or a waiter that holds an older value has been overtaken.
struct ExamEvents {
    std::atomic<std::uint64_t> generation{0};

    // A kept card shown wakes the waiters before their busy step is over: they hold it at once, before
    // a dictation gesture on it can start the next exam's work in the previous exam's consultation.
    void wake();
    [[nodiscard]] std::uint64_t wakes() const;
    // Until a wake after `seen`, at most `step`.
    void wait(std::uint64_t seen, std::chrono::milliseconds step);

  private:
    mutable std::mutex mutex_;
    std::condition_variable woken_;
    std::uint64_t wakes_ = 0;
};

// The exam the extension announced last.
struct AnnouncedExam {
    std::string exam_key;
    std::string exam;
    std::optional<std::string> modality;
    std::optional<std::string> patient;
    std::optional<std::string> dossier;
    std::optional<std::string> page_url;

    bool operator==(const AnnouncedExam&) const = default;
};

struct OpenExam {
    std::mutex mutex;
    std::optional<AnnouncedExam> exam;
};

// One exam change as its waiter and its run carry it.
struct ExamChange {
    std::uint64_t generation = 0;
    std::optional<std::string> exam_key;  // none: the page shows no exam
    std::string exam;
    std::optional<std::string> modality;
    std::optional<std::string> page_url;
};

}  // namespace tavorin

namespace tavorin::exam {

inline constexpr std::string_view kTarget = "tavorin_agent::exam";

struct Timing {
    std::chrono::milliseconds busy_step{1000};  // a waiter's pause while the agent is busy
    api::Timing api;                            // the service client's second
};
// Tests shrink it.
inline Settable<Timing> timing;

// ---- the extension's events
// Runs on the bridge's reader thread for every event message of the extension.
void on_extension_event(const shell::AppHandle& app, const json::Json& message);
// "numexa", "dossier" or "aucun examen": what the log says of a key, never the key itself.
std::string_view key_word(const json::Json* key);
// Blocking: waits while the agent is busy, gives up when overtaken, then runs the change.
void event_waiter_thread(const shell::AppHandle& app, const ExamChange& change);
// Blocking: makes the open consultation the one of the exam now shown, or leaves it.
void open_exam_task(const shell::AppHandle& app, const ExamChange& change);

// ---- the gate and the small steps
// Any thread.
[[nodiscard]] bool is_radiology_account(const shell::AppHandle& app);
// The key and a copy of the entry whose consultation is the open one. Any thread.
[[nodiscard]] std::optional<std::pair<std::string, ExamEntry>> entry_for_current(const shell::AppHandle& app);
// Any thread.
[[nodiscard]] std::optional<ReportTemplate> template_for_current(const shell::AppHandle& app);
// The template as the dictation mode, unless the kept mode is a cursor one; its name, none when the
// id is not a template of the list. Any thread.
std::optional<std::string> apply_template(const shell::AppHandle& app, const std::optional<std::string>& id);
// The doctor's pick for the open exam: kept for the exam, told to the service and applied. Any thread.
void remember_template(const shell::AppHandle& app, const ReportTemplate& chosen);
// The press that starts a recording or a take, before it fixes its owner: an open consultation that
// is another exam's than the one shown is not the work's, and is left (checked and left in one hold,
// while that exam is still shown). Any thread.
void leave_another_exam(const shell::AppHandle& app);
// Blocking: with none open, the consultation of the exam shown starts when its page is in front; never
// once another exam is shown since the call began.
void ensure_consultation(const shell::AppHandle& app);
// Blocking: the consultation of the exam shown at `generation`, started when it is due (as
// ensure_consultation) and open now; none once another exam is shown, or when the open consultation is
// not that exam's (one opened by the doctor is another patient's).
[[nodiscard]] std::optional<std::string> own_consultation(const shell::AppHandle& app,
                                                          std::uint64_t generation);
std::string label(const std::string& exam, const std::optional<std::string>& patient,
                  const std::optional<std::string>& dossier);
// Any thread.
void add_exam_card(const shell::AppHandle& app, const std::string& title, const std::string& first,
                   const std::string& second);
// Sign-out: the exams of the account are forgotten and every run under way stops acting. Any thread.
void forget_all(const shell::AppHandle& app);

// ---- preparation
// Starts reading the page when the account is a radiologist's and the agent is free. Any thread.
void prepare(const shell::AppHandle& app);
// Blocking: asks the extension for the exam and its page, then prepares it for the press `owner` fixed.
void read_exam_page_thread(const shell::AppHandle& app, const WorkOwner& owner);
// Blocking: the exam's consultation, its request document, the template the service proposes; the
// consultation is opened or started only while the exam and the consultation of the press are still
// the ones shown, else a notice says the exam was not prepared.
void prepare_task(const shell::AppHandle& app, const WorkOwner& owner, const bridge::ExamContext& context,
                  const std::optional<std::string>& page_url);
// The body of "selectTemplateForExam": the proposal asked during a preparation, or the doctor's pick.
json::Json template_request(const std::string& exam, const std::optional<std::string>& modality,
                            const std::optional<bridge::ExamFile>& indication,
                            const std::optional<std::string>& chosen_id);
// The indication's file name: its own, else "Demande d'examen." with an extension from its type.
std::string indication_name(const bridge::ExamFile& file);

// ---- service steps (blocking: run them on a task)
void record_choice(const api::ApiClient& client, const ExamEntry& entry, const std::string& template_id);

}  // namespace tavorin::exam
