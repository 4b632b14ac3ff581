#include "app/widget/widget.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "app/agent/agent.h"
#include "app/agent/platform.h"
#include "app/consultation/consultation.h"
#include "app/consultation/page_audio.h"
#include "app/dictation/flow.h"
#include "app/dictation/modes.h"
#include "app/exam/exam.h"
#include "app/ledger/edited_text.h"
#include "core/base/log.h"
#include "core/base/tasks.h"

namespace tavorin::widget {
namespace {

constexpr std::string_view kTarget = "tavorin_agent::widget";
constexpr double kChipChange = 0.5;

void replace_locked(Agent& agent, AgentPhase& current, AgentPhase next) {
    current = std::move(next);
    agent.edited_text.set(std::nullopt);
    agent.revision.fetch_add(1);
}

// What the old card kept goes with it in the same hold of the phase lock: a card shown in between
// (flow::show_kept stores its phase and these in one hold) keeps what it offers.
void replace_clearing_locked(Agent& agent, AgentPhase& current, AgentPhase next) {
    replace_locked(agent, current, std::move(next));
    agent.card_report_id.set(std::nullopt);
    agent.pending_payload.set(std::nullopt);
    agent.retry.set(std::nullopt);
    agent.card_owner.set(std::nullopt);
    agent.card_text_ledger.set(nullptr);
}

std::optional<PageAudioView> page_audio_view(const std::optional<PageAudioPanel>& panel) {
    if (!panel) {
        return std::nullopt;
    }
    return PageAudioView{panel->state, panel->message, panel->reports};
}

// The shell's work area as the view's rectangle, still in physical pixels.
std::optional<Rect> view_rect(const std::optional<shell::Rect>& area) {
    if (!area) {
        return std::nullopt;
    }
    return Rect{area->x, area->y, area->width, area->height};
}

}  // namespace

void set_phase(const shell::AppHandle& app, AgentPhase phase) {
    Agent& agent = app.state<Agent>();
    if (phase.kind != AgentPhase::Kind::Idle) {
        popmenu::close(app);
    }
    {
        auto current = agent.phase.lock();
        replace_clearing_locked(agent, *current, std::move(phase));
    }
    refresh(app);
}

std::optional<KeptRecording> take_retry(const shell::AppHandle& app,
                                        const std::function<AgentPhase(const KeptRecording&)>& next) {
    Agent& agent = app.state<Agent>();
    std::optional<KeptRecording> kept;
    {
        auto current = agent.phase.lock();
        kept = agent.retry.take();
        if (!kept) {
            return std::nullopt;
        }
        replace_clearing_locked(agent, *current, next(*kept));
    }
    popmenu::close(app);
    refresh(app);
    return kept;
}

bool set_phase_if(const shell::AppHandle& app, const AgentPhase& expected, AgentPhase next) {
    Agent& agent = app.state<Agent>();
    bool closes_menu = next.kind != AgentPhase::Kind::Idle;
    {
        auto current = agent.phase.lock();
        if (!(*current == expected)) {
            return false;
        }
        replace_clearing_locked(agent, *current, std::move(next));
    }
    if (closes_menu) {
        popmenu::close(app);
    }
    refresh(app);
    return true;
}

namespace {

// show_if_free, with the revision the phase was shown at.
std::optional<std::uint64_t> show_if_free_at(const shell::AppHandle& app, AgentPhase phase) {
    Agent& agent = app.state<Agent>();
    std::uint64_t shown = 0;
    {
        auto current = agent.phase.lock();
        if (!current->is_free()) {
            return std::nullopt;
        }
        if (agent.retry.lock()->has_value()) {
            return std::nullopt;
        }
        // A notice would take the phase from under the menu the user is choosing in.
        if (agent.pop_menu.get().has_value()) {
            return std::nullopt;
        }
        replace_locked(agent, *current, std::move(phase));
        shown = agent.revision.load();
    }
    refresh(app);
    return shown;
}

}  // namespace

bool show_if_free(const shell::AppHandle& app, AgentPhase phase) {
    return show_if_free_at(app, std::move(phase)).has_value();
}

bool show_notice(const shell::AppHandle& app, AgentPhase notice, std::chrono::milliseconds shown) {
    std::optional<std::uint64_t> revision = show_if_free_at(app, std::move(notice));
    if (!revision) {
        return false;
    }
    // Runs on by itself: the end drains it, a refused thread is logged.
    (void)tasks::spawn([app, revision = *revision, shown] {
        std::this_thread::sleep_for(shown);
        // By the revision, in one hold of the phase lock: any phase shown since stays, the same notice
        // shown again included.
        Agent& agent = app.state<Agent>();
        {
            auto current = agent.phase.lock();
            if (agent.revision.load() != revision) {
                return;
            }
            replace_clearing_locked(agent, *current, AgentPhase::idle());
        }
        refresh(app);
    });
    return true;
}

void show_not_opened(const shell::AppHandle& app, std::string address, NotOpened what) {
    log::info(kTarget, "address not opened: shown to copy");
    // To copy only: the address is no work of the doctor's, to insert or to keep for the next start.
    // A busy widget keeps what it shows.
    (void)show_if_free(app, AgentPhase::to_copy(what == NotOpened::SignIn
                                                    ? "Vous n'êtes pas connecté. Aucun navigateur ne s'est "
                                                      "ouvert : copiez l'adresse ci-dessous dans votre "
                                                      "navigateur pour vous connecter."
                                                    : "Aucun navigateur ne s'est ouvert : copiez l'adresse "
                                                      "ci-dessous dans votre navigateur.",
                                                std::move(address)));
}

void refresh(const shell::AppHandle& app) {
    auto posted = app.post([](shell::App& ui) { update(ui); });
    if (!posted) {
        log::warn(kTarget, "widget update not scheduled: {}", posted.error());
    }
}

WidgetView view(const shell::AppHandle& app) {
    Agent& agent = app.state<Agent>();
    ViewState state;
    state.phase = agent.phase.get();
    state.mode = agent.mode.get();
    if (auto active = agent.active_recording.get(); active && active->since == state.phase.since) {
        state.recording_mode = active->mode;
    }
    state.revision = agent.revision.load();
    state.retry_waiting = agent.retry.lock()->has_value();
    state.page_audio = page_audio_view(page_audio::panel(app));
    state.consultation = consultation::panel_view(app);
    state.open_menu = popmenu::current(app);
    state.mode_menu = [app] { return modes::menu(app); };
    state.history = consultation::history_view(app);
    state.live_text = agent.live_text.get();
    state.report_chosen = flow::report_chosen(app);
    state.pause = agent.pause.get();
    state.now = std::chrono::steady_clock::now();
    state.exam_button = exam::is_radiology_account(app);
    state.measured_chip = agent.chip.get();
    return build_view(state);
}

std::string view_json(const shell::AppHandle& app) {
    return to_json_text(view(app));
}

void update(shell::App& app) {
    shell::AppHandle handle = app.handle();
    Agent& agent = handle.state<Agent>();
    AgentPhase phase = agent.phase.get();
    shell::Window* window = app.window("widget");
    if (!window) {
        return;
    }
    WidgetView built = view(handle);

    Size size = window_size(built);
    double scale = window->scale_factor().value_or(1.0);
    if (!(scale > 0)) {
        scale = 1.0;
    }
    // A stored anchor stays on its own monitor; the default one is the primary monitor's corner.
    std::optional<Point> anchor = agent.widget_anchor.get();
    std::optional<Rect> work_area;
    if (anchor) {
        Point pixel = anchor_pixel(*anchor, scale);
        work_area = view_rect(app.work_area_at({pixel.x, pixel.y}));
    } else {
        work_area = view_rect(app.primary_work_area());
        anchor = default_anchor(work_area, scale);
    }
    Point position = window_position(
        *anchor, size, work_area.transform([scale](const Rect& area) { return to_logical(area, scale); }));
    window->set_size({size.width, size.height});
    window->set_position({position.x, position.y});

    bool editing = phase.shows_pending_text() || consultation::is_editing_note(handle);
    if (!editing && keyboard_granted.exchange(false)) {
        platform::set_widget_focusable(app, false);
    }
    app.emit_to("widget", "view", shell::RawJson{to_json_text(built)});
    platform::show_widget(app);
}

std::optional<std::string> pending_text(const shell::AppHandle& app) {
    Agent& agent = app.state<Agent>();
    auto phase = agent.phase.lock();
    if (!phase->shows_pending_text()) {
        return std::nullopt;
    }
    if (auto edited = agent.edited_text.get()) {
        return edited;
    }
    return phase->pending_text;
}

std::optional<desktop::InsertPayload> text_to_copy(const shell::AppHandle& app) {
    if (std::optional<std::string> address = app.state<Agent>().phase.lock()->copy_text) {
        return desktop::InsertPayload{std::move(*address)};
    }
    return flow::pending_payload(app);
}

void edit_pending(const shell::AppHandle& app, std::uint64_t revision, std::string text) {
    Agent& agent = app.state<Agent>();
    // The phase lock is held while the edit is stored: a phase change, which clears the edit and raises
    // the revision in one hold of that lock, cannot fall in between.
    LedgerHold item;
    HeldFailure card;
    {
        auto phase = agent.phase.lock();
        if (revision != agent.revision.load() || !phase->shows_pending_text()) {
            return;
        }
        agent.edited_text.set(text);
        // The card as it is now, for its item on disk: a kill right after the edit keeps the edit.
        item = agent.card_text_ledger.get();
        card.message = phase->text;
        card.report_id = agent.card_report_id.get();
        card.owner = agent.card_owner.get();
        if (auto payload = agent.pending_payload.get(); payload && payload->text == text) {
            card.payload = std::move(payload);  // unchanged: its report forms still hold
        }
        card.pending_text = std::move(text);
    }
    ledger::text_edited(item, std::move(card));
}

void begin_pending_edit(shell::App& app) {
    if (!app.state<Agent>().phase.lock()->shows_pending_text()) {
        return;
    }
    keyboard_granted = true;
    platform::set_widget_focusable(app, true);
}

void set_chip_width(const shell::AppHandle& app, std::string label, double width) {
    Agent& agent = app.state<Agent>();
    bool changed = false;
    {
        auto chip = agent.chip.lock();
        // A comparison with NaN is no change.
        changed =
            !chip->has_value() || (*chip)->first != label || std::abs((*chip)->second - width) > kChipChange;
        *chip = std::pair{std::move(label), width};
    }
    if (changed && agent.phase.lock()->kind == AgentPhase::Kind::Idle) {
        refresh(app);
    }
}

void set_shape(shell::App& app, const std::string& label, std::vector<shell::RoundedRect> boxes) {
    if (shell::Window* window = app.window(label)) {
        window->set_shape(std::move(boxes));
    }
}

}  // namespace tavorin::widget

namespace tavorin::popmenu {

std::optional<PopMenu> current(const shell::AppHandle& app) {
    return app.state<Agent>().pop_menu.get();
}

bool close(const shell::AppHandle& app) {
    return app.state<Agent>().pop_menu.take().has_value();
}

}  // namespace tavorin::popmenu
