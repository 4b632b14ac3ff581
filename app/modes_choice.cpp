// The mode chosen in a menu, against the agent's shared state.
#include <algorithm>

#include "app/agent.h"
#include "app/exam.h"
#include "app/flow.h"
#include "app/live.h"
#include "app/modes.h"
#include "app/widget.h"
#include "core/api.h"
#include "core/config.h"
#include "core/state_file.h"
#include "core/tasks.h"

namespace tavorin::modes {
namespace {

// The open exam takes the template as its choice, once per change, and the service is told.
void record_for_exam(const shell::AppHandle& app, const std::string& id) {
    auto current = exam::entry_for_current(app);
    if (!current) {
        return;
    }
    TemplateList templates = app.state<Agent>().templates.get();
    bool is_template =
        std::ranges::any_of(templates.templates, [&](const ReportTemplate& t) { return t.id == id; });
    if (!is_template || current->second.template_id == id) {
        return;
    }
    {
        Exams& exams = app.state<Exams>();
        std::lock_guard lock(exams.mutex);
        auto found = exams.entries.find(current->first);
        if (found != exams.entries.end()) {
            found->second.template_id = id;
        }
    }
    // Loading the settings unseals the token, which may wait on the key store: not on the UI thread.
    (void)tasks::spawn([entry = current->second, id] {
        auto client = api::ApiClient::from_config(config::load());
        if (client) {
            exam::record_choice(*client, entry, id);
        }
    });
}

}  // namespace

bool choose(const shell::AppHandle& app, const std::string& mode_id) {
    Agent& agent = app.state<Agent>();
    Mode next = agent.templates.get().resolve_mode(mode_id);
    std::string id = next.id();
    state_file::set("mode", id);  // the choice goes on whatever the write gives
    record_for_exam(app, id);

    bool changed = false;
    bool cursor = next.kind != Mode::Kind::Template;
    {
        auto mode = agent.mode.lock();
        changed = !(*mode == next);
        *mode = std::move(next);
    }
    widget::refresh(app);
    if (cursor) {
        // Also when that mode was already current: the session is ready before the first take.
        live::connect_in_background(app);
    }
    if (changed) {
        flow::generate_report(app);
    }
    return changed;
}

}  // namespace tavorin::modes
