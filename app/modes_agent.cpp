// The modes against the agent's shared state.
#include "app/agent.h"
#include "app/consultation.h"
#include "app/exam.h"
#include "app/modes.h"
#include "app/widget.h"
#include "core/config.h"

namespace tavorin::modes {

void select(const shell::AppHandle& app) {
    Agent& agent = app.state<Agent>();
    Mode next = mode_to_apply(agent.templates.get());
    {
        auto mode = agent.mode.lock();
        if (*mode == next) {
            return;
        }
        *mode = std::move(next);
    }
    widget::refresh(app);
}

bool persisted_is_cursor_mode(const shell::AppHandle& app) {
    return persisted_is_cursor_mode(app.state<Agent>().templates.get());
}

PopMenu menu(const shell::AppHandle& app) {
    Agent& agent = app.state<Agent>();
    MenuState state;
    state.current_mode_id = agent.mode.lock()->id();
    TemplateList templates = agent.templates.get();
    // The sealed settings tell whether a session is stored without unsealing its token.
    state.signed_in = config::has_sign_in(config::load_sealed());
    if (auto chosen = exam::template_for_current(app)) {
        state.exam_template_name = chosen->name;
    }
    return menu(templates, state);
}

void toggle_mode_menu(const shell::AppHandle& app) {
    if (popmenu::current(app)) {
        if (popmenu::close(app)) {
            widget::refresh(app);
        }
        return;
    }
    PopMenu built = menu(app);
    consultation::close_history(app);
    app.state<Agent>().pop_menu.set(std::move(built));
    widget::refresh(app);
}

// Until the settings and template refresh is built: the cached list and the remembered mode only.
void refresh_templates(const shell::AppHandle& app) {
    if (auto path = templates::cache_path()) {
        if (auto cached = templates::load_cache(*path)) {
            app.state<Agent>().templates.set(std::move(*cached));
        }
    }
    select(app);
}

}  // namespace tavorin::modes
