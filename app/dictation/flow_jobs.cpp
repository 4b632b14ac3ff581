// The background jobs of each report, the report chosen while they run, and the report locks.
#include <algorithm>

#include "app/agent/agent.h"
#include "app/dictation/flow.h"
#include "app/ledger/ledger.h"
#include "app/record/dictation_record.h"
#include "app/widget/widget.h"
#include "core/base/log.h"

namespace tavorin::flow {

namespace {
constexpr std::string_view kTarget = "tavorin_agent::flow";
}  // namespace

JobHandle::JobHandle(shell::AppHandle app, std::string report_id, std::shared_ptr<std::atomic<bool>> settled)
    : app_(std::move(app)), report_id_(std::move(report_id)), settled_(std::move(settled)) {}

JobHandle::JobHandle(JobHandle&& other) noexcept
    : app_(std::exchange(other.app_, std::nullopt)),
      report_id_(std::move(other.report_id_)),
      settled_(std::move(other.settled_)) {}

namespace {

// Takes the job off its report's count. The last one settles the choice made while the report's jobs
// ran: the press's owner, for the insertion, when one of them wrote the report; none otherwise.
std::optional<WorkOwner> leave_report(Agent& agent, const std::string& report_id,
                                      const std::shared_ptr<std::atomic<bool>>& settled) {
    {
        auto jobs = agent.job_settled_flags.lock();
        if (auto found = jobs->find(report_id); found != jobs->end()) {
            std::erase_if(found->second, [&](const auto& flag) { return flag == settled; });
        }
    }
    bool last = true;
    std::optional<WorkOwner> insert;
    // The count and the choice are looked at in one hold of the count's lock, which a choice holds too:
    // a choice made while this last job ends is either seen here or refused there.
    auto running = agent.running_jobs_per_report.lock();
    if (auto found = running->find(report_id); found != running->end()) {
        if (found->second >= 2) {
            --found->second;
            last = false;
        } else {
            running->erase(found);
        }
    }
    if (last) {
        log::info(kTarget, "report {}: its last job ended", report_id);
        bool written = agent.reports_written.lock()->erase(report_id) > 0;
        auto chosen = agent.chosen_report.lock();
        if (*chosen && (*chosen)->report_id == report_id) {
            // A report no job managed to write still holds its old text, or none: not inserted.
            if (written) {
                insert = std::move((*chosen)->owner);
            }
            chosen->reset();
        }
    }
    return insert;
}

}  // namespace

JobHandle::~JobHandle() {
    finish();
}

void JobHandle::finish() {
    if (!app_) {
        return;
    }
    const shell::AppHandle app = *std::exchange(app_, std::nullopt);
    if (std::optional<WorkOwner> chosen = leave_report(app.state<Agent>(), report_id_, settled_)) {
        // For the press that chose it: only where it is still in front.
        insert_last_report(app, report_id_, std::move(*chosen));
    }
    widget::refresh(app);
}

JobHandle register_job(const shell::AppHandle& app, const std::string& report_id) {
    Agent& agent = app.state<Agent>();
    ++(*agent.running_jobs_per_report.lock())[report_id];
    auto settled = std::make_shared<std::atomic<bool>>(false);
    (*agent.job_settled_flags.lock())[report_id].push_back(settled);
    widget::refresh(app);
    return JobHandle(app, report_id, std::move(settled));
}

std::uint64_t running_jobs(const shell::AppHandle& app, const std::string& report_id) {
    auto jobs = app.state<Agent>().job_settled_flags.lock();
    auto found = jobs->find(report_id);
    if (found == jobs->end()) {
        return 0;
    }
    return static_cast<std::uint64_t>(std::count_if(found->second.begin(), found->second.end(),
                                                    [](const auto& flag) { return !flag->load(); }));
}

bool choose_report(const shell::AppHandle& app, const std::string& report_id, WorkOwner owner) {
    Agent& agent = app.state<Agent>();
    {
        auto running = agent.running_jobs_per_report.lock();
        if (!running->contains(report_id)) {
            return false;
        }
        agent.chosen_report.set(ChosenReport{report_id, std::move(owner)});
    }
    widget::refresh(app);
    return true;
}

bool report_chosen(const shell::AppHandle& app) {
    return app.state<Agent>().chosen_report.lock()->has_value();
}

void job_wrote(const shell::AppHandle& app, const std::string& report_id) {
    Agent& agent = app.state<Agent>();
    auto running = agent.running_jobs_per_report.lock();
    if (running->contains(report_id)) {
        agent.reports_written.lock()->insert(report_id);
    }
}

Unfinished unfinished(const shell::AppHandle& app) {
    Agent& agent = app.state<Agent>();
    Unfinished left;
    left.jobs = agent.running_jobs_per_report.get();
    left.live_takes = agent.live_takes_under_way.load();
    left.insertions = agent.insertions_under_way.load();
    // The queue before the phase, as everywhere.
    auto held = agent.held_failures.lock();
    {
        auto shown = agent.phase.lock();
        left.kept_recordings = agent.retry.lock()->has_value() ? 1 : 0;
        left.kept_texts = shown->shows_pending_text() ? 1 : 0;
    }
    for (const HeldFailure& failure : held->waiting) {
        left.kept_recordings += failure.kept ? 1 : 0;
        left.kept_texts += failure.pending_text ? 1 : 0;
    }
    return left;
}

TakeUnderWay::TakeUnderWay(shell::AppHandle app) : app_(std::move(app)) {
    ++app_.state<Agent>().live_takes_under_way;
}

TakeUnderWay::~TakeUnderWay() {
    --app_.state<Agent>().live_takes_under_way;
}

InsertionUnderWay::InsertionUnderWay(shell::AppHandle app, const desktop::InsertPayload& payload,
                                     const InsertJob& job, const WorkOwner& owner,
                                     std::shared_ptr<record::DictationRecord> record)
    : app_(std::move(app)), record_(record ? std::move(record) : record::DictationRecord::adopt(nullptr)) {
    ++app_.state<Agent>().insertions_under_way;
    (void)record_->transcribed(HeldFailure{
        .pending_text = payload.text, .report_id = job.report_id, .payload = payload, .owner = owner});
}

InsertionUnderWay::~InsertionUnderWay() {
    // Its text leaves the folder before the end stops waiting for it: once the end counts nothing under
    // way it keeps the folder as it is, and a text already inserted would be offered again.
    record_.reset();
    --app_.state<Agent>().insertions_under_way;
}

void InsertionUnderWay::about_to_write() const {
    (void)record_->inserting();  // not on disk: the text is in memory only, as its card would say
}

std::shared_ptr<tasks::FifoLock> report_lock(const shell::AppHandle& app, const std::string& report_id) {
    auto locks = app.state<Agent>().report_locks.lock();
    auto& lock = (*locks)[report_id];
    if (!lock) {
        lock = std::make_shared<tasks::FifoLock>();
    }
    return lock;
}

std::optional<tasks::FifoLock::Guard> report_turn(const shell::AppHandle& app, const std::string& report_id) {
    return report_lock(app, report_id)->lock_for(timing.get().report_lock_wait);
}

}  // namespace tavorin::flow
