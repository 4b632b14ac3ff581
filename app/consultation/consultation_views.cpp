// The consultation panel and the history panel of the widget, built under the state's lock at every
// redraw, and the fold of the panel.
#include "app/agent/agent.h"
#include "app/consultation/consultation.h"
#include "app/dictation/flow.h"
#include "app/widget/widget.h"
#include "core/build_settings.h"
#include "core/storage/config.h"

namespace tavorin::consultation {

std::optional<ConsultationView> panel_of(const ConsultationState& state, std::uint64_t running_jobs) {
    if (!state.open) {
        return std::nullopt;
    }
    const Consultation* consultation = state.find(*state.open);
    if (!consultation) {
        return std::nullopt;
    }
    ConsultationView view;
    view.label = report_label(consultation->daily_index, consultation->title);
    view.unsaved = consultation->unsaved;
    view.written = consultation->completed;
    view.notes = list_entries(*consultation);
    sort_consultation_list(view.notes);
    view.editing = state.editing_note;
    view.expanded = !state.dossier_folded;
    view.pending_audios = running_jobs;
    view.pending = collect_matching_items(state.cards, *state.open);
    return view;
}

std::optional<HistoryView> history_of(const ConsultationState& state, std::uint32_t retention_hours) {
    if (!state.history_open) {
        return std::nullopt;
    }
    return HistoryView{history_rows(state.reports, state.consultations, state.open), retention_hours};
}

std::optional<ConsultationView> panel_view(const shell::AppHandle& app) {
    auto state = app.state<Agent>().consultation.lock();
    if (!state->open) {
        return std::nullopt;
    }
    // Lock order: the state, then the dictation flow's job registry.
    return panel_of(*state, flow::running_jobs(app, *state->open));
}

std::optional<HistoryView> history_view(const shell::AppHandle& app) {
    auto state = app.state<Agent>().consultation.lock();
    if (!state->history_open) {
        return std::nullopt;
    }
    // The account is not sealed: the UI thread never waits on the token's key for it.
    return history_of(*state, retention_hours(config::load_sealed().account, build::retention_email_domain));
}

std::vector<std::string> unmarked_pairs(const std::vector<bridge::SectionWrite>& results) {
    std::vector<std::string> titles;
    for (const bridge::SectionWrite& result : results) {
        if (!result.verified) {
            titles.push_back(result.title);
        }
    }
    return titles;
}

void toggle_dossier(const shell::AppHandle& app) {
    {
        auto state = app.state<Agent>().consultation.lock();
        state->dossier_folded = !state->dossier_folded;
        state->history_open = false;
    }
    widget::refresh(app);
}

void expand_dossier(const shell::AppHandle& app) {
    app.state<Agent>().consultation.lock()->dossier_folded = false;
    widget::refresh(app);
}

}  // namespace tavorin::consultation
