// The service's report list kept for the history panel and the two pop-up menus, and the panel's
// toggle. A refresh never holds the panel or a menu longer than its deadline.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <stop_token>
#include <unordered_set>

#include "app/agent/agent.h"
#include "app/consultation/consultation.h"
#include "app/widget/widget.h"
#include "core/base/log.h"
#include "core/base/tasks.h"
#include "core/service/report_lists.h"

namespace tavorin::consultation {
namespace {

std::atomic<std::int64_t> list_deadline_ms{4000};

struct FetchRule {
    std::size_t limit;
    std::string_view late;    // the deadline passed
    std::string_view failed;  // the service's error
};

FetchRule rule_of(ListFetch kind) {
    switch (kind) {
        case ListFetch::History:
            return {300, "consultations Tavorin : pas de réponse en {}",
                    "consultations Tavorin non listées : {}"};
        case ListFetch::ReportsMenu:
            return {15, "rapports Tavorin : pas de réponse en {}", "rapports Tavorin non listés : {}"};
        case ListFetch::ConsultationsMenu:
            return {15, "consultations Tavorin : pas de réponse en {}",
                    "consultations Tavorin non listées : {}"};
    }
    return {15, "", ""};
}

// "4s" for whole seconds, else "250ms".
std::string short_duration(std::chrono::milliseconds duration) {
    return duration.count() % 1000 == 0 ? fmt::format("{}s", duration.count() / 1000)
                                        : fmt::format("{}ms", duration.count());
}

using Listed = std::expected<std::vector<api::ReportRecord>, api::ApiError>;

}  // namespace

void set_list_deadline(std::chrono::milliseconds deadline) {
    list_deadline_ms = deadline.count();
}

std::vector<api::ReportRecord> merge_report_window(std::vector<api::ReportRecord> held,
                                                   std::vector<api::ReportRecord> fresh, std::size_t limit) {
    // A short answer is the whole list: nothing older is left on the service.
    if (fresh.size() < limit) {
        return fresh;
    }
    const std::string oldest = fresh.back().created_at;
    std::unordered_set<std::string> fresh_ids;
    for (const api::ReportRecord& report : fresh) {
        fresh_ids.insert(report.id);
    }
    for (api::ReportRecord& report : held) {
        if (report.created_at < oldest && !fresh_ids.contains(report.id)) {
            fresh.push_back(std::move(report));
        }
    }
    std::ranges::stable_sort(fresh, std::greater<>{}, &api::ReportRecord::created_at);
    return fresh;
}

bool fetch_reports(const Sync& sync, ListFetch kind) {
    std::optional<api::ApiClient> client = client_of(sync);
    if (!client) {
        return false;
    }
    FetchRule rule = rule_of(kind);
    std::chrono::milliseconds deadline{list_deadline_ms.load()};
    std::stop_source stop;
    // The call runs on its own task so that the wait can give up on it; a stop drops the request.
    tasks::Task<Listed> call =
        tasks::spawn([client = std::move(*client), limit = rule.limit, token = stop.get_token()]() -> Listed {
            return api::list_reports(client, limit, token);
        });
    std::optional<Listed> listed = call.wait_for(deadline);
    if (!listed) {
        stop.request_stop();
        log::warn(kTarget, fmt::runtime(rule.late), short_duration(deadline));
        return true;
    }
    if (!*listed) {
        log::warn(kTarget, fmt::runtime(rule.failed), listed->error().text());
        return true;
    }
    auto state = sync.state->lock();
    if (kind == ListFetch::History) {
        state->reports = std::move(**listed);
    } else {
        state->reports = merge_report_window(std::move(state->reports), std::move(**listed), rule.limit);
    }
    return true;
}

void fetch_history(const shell::AppHandle& app) {
    Sync sync = sync_of(app);
    if (fetch_reports(sync, ListFetch::History)) {
        sync.refresh();
    }
}

void toggle_history(const shell::AppHandle& app) {
    bool was_open = false;
    {
        auto state = app.state<Agent>().consultation.lock();
        was_open = state->history_open;
        state->history_open = !was_open;
    }
    if (was_open) {
        widget::refresh(app);
        return;
    }
    popmenu::close(app);
    // The panel shows the cached list at once; the fetch redraws it when it ends.
    widget::refresh(app);
    // Runs on by itself: the end drains it, a refused thread is logged.
    (void)tasks::spawn([app] { fetch_history(app); });
}

}  // namespace tavorin::consultation
