// The mode chosen in a menu, against the agent's shared state.
#include <algorithm>

#include "app/agent/agent.h"
#include "app/dictation/flow.h"
#include "app/dictation/modes.h"
#include "app/exam/exam.h"
#include "app/live/live.h"
#include "app/widget/widget.h"
#include "core/storage/state_file.h"

namespace tavorin::modes {
namespace {

// The open exam takes a template picked in the menu as its choice.
void record_for_exam(const shell::AppHandle& app, const std::string& id) {
    std::optional<ReportTemplate> chosen;
    {
        auto list = app.state<Agent>().templates.lock();
        auto found = std::ranges::find(list->templates, id, &ReportTemplate::id);
        if (found == list->templates.end()) {
            return;
        }
        chosen = *found;
    }
    exam::remember_template(app, *chosen);
}

}  // namespace

bool choose(const shell::AppHandle& app, const std::string& mode_id) {
    Agent& agent = app.state<Agent>();
    Mode next = agent.templates.get().resolve_mode(mode_id);
    std::string id = next.id();
    state_file::set("mode", id);  // the choice goes on whatever the write gives

    bool changed = false;
    bool cursor = next.kind != Mode::Kind::Template;
    {
        auto mode = agent.mode.lock();
        changed = !(*mode == next);
        *mode = std::move(next);
    }
    // After the change is known: the exam's template is applied as the same mode.
    record_for_exam(app, id);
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
