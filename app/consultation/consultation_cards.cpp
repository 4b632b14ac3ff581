// Cards of the consultation panel and the short notices of the consultation features.
#include <thread>

#include "app/agent/agent.h"
#include "app/consultation/consultation.h"
#include "app/widget/widget.h"
#include "core/base/ids.h"
#include "core/base/tasks.h"

namespace tavorin::consultation {
namespace {

// The timers hold no lock while they sleep and act only on their own card or their own notice.
void dismiss_card_later_thread(const shell::AppHandle& app, const std::string& card_id) {
    std::this_thread::sleep_for(timing.get().result_card);
    (void)dismiss_card(app, card_id);
}

void clear_notice_thread(const shell::AppHandle& app, const AgentPhase& shown) {
    std::this_thread::sleep_for(timing.get().notice);
    // Compared and replaced under one hold of the phase lock: a newer phase, another notice
    // included, stays.
    (void)widget::set_phase_if(app, shown, AgentPhase::idle());
}

}  // namespace

namespace {

DossierCard make_card(std::string consultation_id, const std::string& kind, const std::string& title,
                      const std::string& text, bool loading, bool closable,
                      std::optional<CardAction> action) {
    DossierCard card;
    card.id = new_id();
    card.kind = kind;
    card.title = title;
    card.text = text;
    card.loading = loading;
    card.closable = closable;
    card.action = std::move(action);
    card.created_at = now_rfc3339();
    card.consultation_id = std::move(consultation_id);
    return card;
}

const DossierCard* pending_selection(const ConsultationState& state) {
    auto card = std::ranges::find_if(
        state.cards, [](const DossierCard& c) { return c.kind == kSelectionCardKind && c.loading; });
    return card == state.cards.end() ? nullptr : &*card;
}

// The open consultation's id, one started when none is open: two captures at once start one.
std::string open_or_new(const shell::AppHandle& app) {
    return open_or_start(app, "")->first;
}

}  // namespace

std::string add_card(const shell::AppHandle& app, const std::string& kind, const std::string& title,
                     const std::string& text, bool loading, bool closable, std::optional<CardAction> action) {
    DossierCard card = make_card(open_or_new(app), kind, title, text, loading, closable, std::move(action));
    std::string id = card.id;
    {
        auto state = app.state<Agent>().consultation.lock();
        state->dossier_folded = false;
        state->cards.push_back(std::move(card));
    }
    widget::refresh(app);
    return id;
}

std::optional<std::string> pending_selection_card(const shell::AppHandle& app) {
    auto state = app.state<Agent>().consultation.lock();
    const DossierCard* card = pending_selection(*state);
    return card ? std::optional<std::string>(card->id) : std::nullopt;
}

std::optional<std::string> add_selection_card(const shell::AppHandle& app) {
    if (pending_selection_card(app)) {
        return std::nullopt;
    }
    DossierCard card = make_card(open_or_new(app), std::string(kSelectionCardKind), "Note",
                                 "Sélectionnez le texte à copier", true, true, {});
    std::string id = card.id;
    {
        // Looked for and added in one hold: two captures asked at once show one card and run one wait.
        auto state = app.state<Agent>().consultation.lock();
        if (pending_selection(*state)) {
            return std::nullopt;
        }
        state->dossier_folded = false;
        state->cards.push_back(std::move(card));
    }
    widget::refresh(app);
    return id;
}

void show_result_card(const shell::AppHandle& app, const std::string& kind, const std::string& title,
                      const std::string& message) {
    std::string card_id = add_card(app, kind, title, message, !kLoading, kClosable);
    // Runs on by itself: the end drains it, a refused thread is logged.
    (void)tasks::spawn([app, card_id] { dismiss_card_later_thread(app, card_id); });
}

bool dismiss_card(const shell::AppHandle& app, const std::string& id) {
    bool removed = remove_card(app.state<Agent>().consultation.lock()->cards, id) > 0;
    widget::refresh(app);
    return removed;
}

void notify(const shell::AppHandle& app, const std::string& message) {
    if (current_id(app)) {
        show_result_card(app, "info", "Tavorin", message);
        return;
    }
    AgentPhase notice = AgentPhase::notice(message);
    if (widget::show_if_free(app, notice)) {
        // Runs on by itself: the end drains it, a refused thread is logged.
        (void)tasks::spawn([app, notice = std::move(notice)] { clear_notice_thread(app, notice); });
    }
}

}  // namespace tavorin::consultation
