// The modes against the agent's shared state.
#include <atomic>
#include <mutex>

#include "app/agent/agent.h"
#include "app/consultation/consultation.h"
#include "app/dictation/flow.h"
#include "app/dictation/modes.h"
#include "app/exam/exam.h"
#include "app/live/live.h"
#include "app/main/shortcuts.h"
#include "app/widget/widget.h"
#include "core/base/best_effort.h"
#include "core/base/log.h"
#include "core/base/tasks.h"
#include "core/service/api.h"
#include "core/service/settings.h"
#include "core/storage/config.h"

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

namespace {

constexpr std::string_view kTarget = "tavorin_agent::modes";

// Raised by every refresh: a list fetched for an older one is dropped, so the newest refresh wins
// whatever order the service answers in.
std::atomic<std::uint64_t> refresh_generation{0};
// One apply at a time, so the check of the generation and the list and mode it sets go together.
std::mutex apply_mutex;

std::optional<std::string> text_member(const json::Json& object, std::string_view key) {
    const json::Json* value = object.is_object() ? json::member(object, key) : nullptr;
    if (value && value->is_string()) {
        return value->get<std::string>();
    }
    return std::nullopt;
}

void apply_templates(const shell::AppHandle& app, TemplateList list, std::uint64_t generation) {
    Agent& agent = app.state<Agent>();
    Mode next;
    std::size_t held = list.templates.size();
    {
        std::lock_guard lock(apply_mutex);
        if (generation != refresh_generation.load()) {
            return;
        }
        bool cursor = persisted_is_cursor_mode(list);
        next = list.resolve_mode(persisted_mode());
        agent.templates.set(std::move(list));
        if (!cursor) {
            if (auto chosen = exam::template_for_current(app)) {
                next = Mode::from_template(std::move(*chosen));
            }
        }
        agent.mode.set(next);
    }
    log::info(kTarget, "templates: {} held, mode {}", held, next.id());
    bool exam_account = exam::is_radiology_account(app);
    (void)app.post([exam_account](shell::App& ui) {  // an ended loop has no shortcut
        bool registered = ui.is_registered(main::kExamShortcut);
        if (exam_account && !registered) {
            if (auto done = ui.register_shortcut(main::kExamShortcut); !done) {
                log::warn("tavorin_agent::exam", "⌃⌥E not registered: {}", done.error().text);
            }
        } else if (!exam_account && registered) {
            (void)ui.unregister_shortcut(main::kExamShortcut);  // not registered: nothing to undo
        }
    });
    widget::refresh(app);
    if (next.kind != Mode::Kind::Template) {
        // Connected before the first take, so that it does not wait for the connection. Runs on by itself.
        (void)tasks::spawn([app] { live::run_session(app); });
    }
}

void load_settings_and_templates(shell::AppHandle app, api::ApiClient client, std::uint64_t generation) {
    auto reply = api::call(client, "getUserSettings", json::Json::object(), api::timeouts::get_user_settings);
    if (!reply) {
        log::warn(kTarget, "templates: {}", reply.error().text());
        return;
    }
    const json::Json* found = json::member(*reply, "settings");
    const json::Json settings = found ? *found : json::Json(nullptr);
    const json::Json* words_found = json::member(*reply, "dictionaryWords");
    const json::Json words = words_found ? *words_found : json::Json(nullptr);

    std::optional<std::vector<std::string>> enabled = settings::enabled_report_prompt_ids(*reply);
    std::optional<std::string> default_id = text_member(words, "defaultReportPromptId");
    if (!default_id) {
        default_id = text_member(settings, "defaultReportPromptId");
    }
    json::Json body = {{"includeAllTemplates", true}};
    for (std::string_view key : {"consultationLanguage", "appLanguage", "doctorSpecialty"}) {
        if (auto value = text_member(settings, key)) {
            body[std::string(key)] = *value;
        }
    }
    auto prompts = api::call(client, "getReportPrompts", body, api::timeouts::get_report_prompts);
    if (!prompts) {
        log::warn(kTarget, "templates: {}", prompts.error().text());
        return;
    }
    const json::Json* entries = json::member(*prompts, "reportPrompts");
    TemplateList list;
    list.templates = templates::apply_enabled_ids(
        templates::from_report_prompts(entries && entries->is_array() ? *entries : json::Json::array(),
                                       settings),
        enabled);
    list.default_id = std::move(default_id);
    list.language = text_member(settings, "consultationLanguage");
    list.font = ReportFont::from_settings(settings);
    for (std::string_view key : {"specialty", "doctorSpecialty"}) {
        if (auto value = text_member(settings, key); value && !value->empty()) {
            list.specialty = std::move(value);
            break;
        }
    }
    list.exam_features = settings::is_zrf_radiologist(settings);
    if (list.templates.empty()) {
        return;
    }
    // The templates of the account signed in when they were asked for, and only while it still is: a
    // sign-out or another account meanwhile must not get them back.
    config::AgentConfig now = config::load();
    if (generation != refresh_generation.load() || now.api_token != client.token) {
        return;
    }
    if (auto path = templates::cache_path()) {
        best_effort(templates::save_cache(*path, list));  // the cache only spares a fetch at the next start
    }
    apply_templates(app, std::move(list), generation);
}

}  // namespace

void refresh_templates(const shell::AppHandle& app) {
    const std::uint64_t generation = ++refresh_generation;
    Agent& agent = app.state<Agent>();
    auto path = templates::cache_path();
    if (path && agent.templates.lock()->templates.empty()) {
        if (auto cached = templates::load_cache(*path)) {
            apply_templates(app, std::move(*cached), generation);
        }
    }
    // The sealed file tells whether a session is stored; the token is unsealed on the task.
    if (!api::ApiClient::if_configured(config::load_sealed())) {
        apply_templates(app, TemplateList{}, generation);
        return;
    }
    // Runs on by itself: the end drains it, a refused thread is logged.
    (void)tasks::spawn([app, generation] {
        auto client = flow::service_client(config::load());
        if (!client) {
            apply_templates(app, TemplateList{}, generation);
            return;
        }
        load_settings_and_templates(app, std::move(*client), generation);
    });
}

}  // namespace tavorin::modes
