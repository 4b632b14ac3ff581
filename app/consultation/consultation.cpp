// The consultation state's queries and the lifecycle: start, open, choose, leave, the web app, a report
// written, the note editor's commit and a dictation's audio.
#include "app/consultation/consultation.h"

#include "app/agent/agent.h"
#include "app/agent/locked.h"
#include "app/agent/platform.h"
#include "app/dictation/modes.h"
#include "app/widget/widget.h"
#include "core/base/ids.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/storage/config.h"

namespace tavorin {

Consultation* ConsultationState::find(std::string_view id) {
    auto found = std::ranges::find(consultations, id, &Consultation::id);
    return found == consultations.end() ? nullptr : &*found;
}

const Consultation* ConsultationState::find(std::string_view id) const {
    auto found = std::ranges::find(consultations, id, &Consultation::id);
    return found == consultations.end() ? nullptr : &*found;
}

}  // namespace tavorin

namespace tavorin::consultation {
namespace {

Locked<Timing> current_timing;

Locked<ConsultationState>& state_of(const shell::AppHandle& app) {
    return app.state<Agent>().consultation;
}

}  // namespace

Timing timing() {
    return current_timing.get();
}

void set_timing(Timing timing) {
    current_timing.set(timing);
}

std::optional<std::string> current_id(const shell::AppHandle& app) {
    return state_of(app).lock()->open;
}

bool is_editing_note(const shell::AppHandle& app) {
    return state_of(app).lock()->editing_note.has_value();
}

bool has_content(const shell::AppHandle& app, const std::string& id) {
    auto state = state_of(app).lock();
    const Consultation* consultation = state->find(id);
    return consultation && consultation->has_content();
}

bool agent_is_free(const shell::AppHandle& app) {
    AgentPhase phase = app.state<Agent>().phase.get();
    // Notes and files may be added while the doctor dictates.
    return phase.is_free() || phase.kind == AgentPhase::Kind::Recording;
}

std::optional<std::string> card_consultation(const shell::AppHandle& app, const std::string& card_id) {
    auto state = state_of(app).lock();
    auto card = std::ranges::find(state->cards, card_id, &DossierCard::id);
    return card == state->cards.end() ? std::nullopt : std::optional<std::string>(card->consultation_id);
}

void close_history(const shell::AppHandle& app) {
    state_of(app).lock()->history_open = false;
}

namespace {

// Looked for and started in one hold of the state's lock: two callers that find none open make one
// consultation between them.
std::pair<std::string, bool> start_in(const shell::AppHandle& app, const std::string& title, bool unless_open,
                                      const std::function<void(const std::string&)>& started) {
    std::string id = new_id();
    {
        auto state = state_of(app).lock();
        if (unless_open && state->open) {
            return {*state->open, false};
        }
        Consultation consultation = Consultation::create(id, now_rfc3339());
        consultation.title = std::string(text::trim(title));
        state->consultations.push_back(std::move(consultation));
        state->open = id;
        if (started) {
            started(id);
        }
    }
    log::info(kTarget, "consultation commencée");
    save_later(app, id);
    widget::refresh(app);
    return {id, true};
}

}  // namespace

std::string start(const shell::AppHandle& app, const std::string& title) {
    return start_in(app, title, false, {}).first;
}

std::pair<std::string, bool> open_or_start(const shell::AppHandle& app, const std::string& title,
                                           const std::function<void(const std::string&)>& started) {
    return start_in(app, title, true, started);
}

bool open(const shell::AppHandle& app, const std::string& id) {
    commit_note_edit(app);
    {
        auto state = state_of(app).lock();
        if (!state->find(id)) {
            auto report = std::ranges::find(state->reports, id, &api::ReportRecord::id);
            if (report == state->reports.end()) {
                return false;
            }
            state->consultations.push_back(Consultation::from_report(*report));
        }
        state->open = id;
        // The page's answer to the commit finds its note by id wherever it is; the loop must not stay
        // paused on an edit the page may never close.
        state->editing_note.reset();
    }
    widget::refresh(app);
    reload_later(app, id);
    return true;
}

void choose(const shell::AppHandle& app, std::optional<std::string> id) {
    state_of(app).lock()->history_open = false;
    if (id) {
        (void)open(app, *id);
    } else {
        leave(app);
    }
    widget::refresh(app);
}

void leave(const shell::AppHandle& app) {
    commit_note_edit(app);
    {
        auto state = state_of(app).lock();
        state->open.reset();
        state->editing_note.reset();
        state->dossier_folded = false;
    }
    modes::select(app);
    widget::refresh(app);
}

void open_in_web_app(const shell::AppHandle& app) {
    std::optional<std::string> id = current_id(app);
    if (!id) {
        return;
    }
    // The sealed settings hold the address; the token is not needed to open a page.
    (void)platform::open_url(web_app_address(config::web_app_url(config::load_sealed()), *id));
}

void report_written(const shell::AppHandle& app, const std::string& report_id) {
    Agent& agent = app.state<Agent>();
    {
        auto state = agent.consultation.lock();
        if (Consultation* consultation = state->find(report_id)) {
            consultation->created = true;
            consultation->completed = true;
        }
    }
    if (agent.mode.get().kind == Mode::Kind::Template && agent.templates.lock()->is_radiology()) {
        log::info("tavorin_agent::modes", "rapport rédigé avec un modèle : retour à la dictée au curseur");
        modes::select(app);
    }
    widget::refresh(app);
    reload_later(app, report_id);
}

void commit_note_edit(const shell::AppHandle& app) {
    if (!is_editing_note(app)) {
        return;
    }
    app.emit_to("widget", "note_commit", json::Json(nullptr));
}

void add_audio(const shell::AppHandle& app, const std::string& id, const api::AudioTake& take,
               const std::string& transcript) {
    auto state = state_of(app).lock();
    Consultation* consultation = state->find(id);
    if (!consultation || std::ranges::find(consultation->audios, take.id, &api::ReportAudio::id) !=
                             consultation->audios.end()) {
        return;
    }
    consultation->pending_audios.push_back(
        api::ReportAudio{take.duration_ms, take.id, take.created_at, std::string(text::trim(transcript))});
}

}  // namespace tavorin::consultation
