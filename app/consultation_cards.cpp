// Cards of the consultation panel and the short notices of the consultation features.
#include <thread>

#include "app/agent.h"
#include "app/consultation.h"
#include "app/widget.h"
#include "core/ids.h"
#include "core/tasks.h"

namespace tavorin::consultation {
namespace {

// The timers hold no lock while they sleep and act only on their own card or their own notice.
void dismiss_card_later(shell::AppHandle app, std::string card_id) {
    (void)tasks::spawn([app = std::move(app), card_id = std::move(card_id)] {
        std::this_thread::sleep_for(timing().result_card);
        (void)dismiss_card(app, card_id);
    });
}

void clear_notice_later(shell::AppHandle app, AgentPhase shown) {
    (void)tasks::spawn([app = std::move(app), shown = std::move(shown)] {
        std::this_thread::sleep_for(timing().notice);
        // Compared and replaced under one hold of the phase lock: a newer phase, another notice
        // included, stays.
        (void)widget::set_phase_if(app, shown, AgentPhase::idle());
    });
}

}  // namespace

std::string add_card(const shell::AppHandle& app, const std::string& kind, const std::string& title,
                     const std::string& text, bool loading, bool closable, std::optional<CardAction> action) {
    std::string consultation_id = current_id(app).value_or("");
    if (consultation_id.empty()) {
        consultation_id = start(app, "");
    }
    std::string id = new_id();
    {
        auto state = app.state<Agent>().consultation.lock();
        state->dossier_folded = false;
        DossierCard card;
        card.id = id;
        card.kind = kind;
        card.title = title;
        card.text = text;
        card.loading = loading;
        card.closable = closable;
        card.action = std::move(action);
        card.created_at = now_rfc3339();
        card.consultation_id = std::move(consultation_id);
        state->cards.push_back(std::move(card));
    }
    widget::refresh(app);
    return id;
}

void show_result_card(const shell::AppHandle& app, const std::string& kind, const std::string& title,
                      const std::string& message) {
    dismiss_card_later(app, add_card(app, kind, title, message, false, true));
}

bool dismiss_card(const shell::AppHandle& app, const std::string& id) {
    bool removed = dossier::remove_card(app.state<Agent>().consultation.lock()->cards, id) > 0;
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
        clear_notice_later(app, std::move(notice));
    }
}

}  // namespace tavorin::consultation
