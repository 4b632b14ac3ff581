// The consultation state's queries and the lifecycle: start, open, choose, leave, the web app, a report
// written, the note editor's commit and a dictation's audio.
#include "app/consultation/consultation.h"

#include "app/agent/agent.h"
#include "app/agent/locked.h"
#include "app/agent/platform.h"
#include "app/dictation/modes.h"
#include "app/exam/exam.h"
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

Locked<ConsultationState>& state_of(const shell::AppHandle& app) {
    return app.state<Agent>().consultation;
}

}  // namespace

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

// Runs inside the state's hold: false when what a piece of work saw at its act no longer holds.
using StillHolds = std::function<bool(const ConsultationState&)>;

bool exam_unmoved(const shell::AppHandle& app, std::uint64_t generation) {
    return app.state<ExamEvents>().generation.load() == generation;
}

// What `owner` saw at its act is still so: the consultation open then (none: none) and the exam shown.
StillHolds as_at_act(const shell::AppHandle& app, const WorkOwner& owner) {
    return [&app, &owner](const ConsultationState& state) {
        return state.open == owner.consultation && exam_unmoved(app, owner.exam_generation);
    };
}

// Looked for and started in one hold of the state's lock: two callers that find none open make one
// consultation between them, and a check made in that hold cannot be overtaken before the start.
std::optional<std::pair<std::string, bool>> start_in(const shell::AppHandle& app, const std::string& title,
                                                     bool unless_open, const StillHolds& still,
                                                     const std::function<void(const std::string&)>& started) {
    std::string id = new_id();
    {
        auto state = state_of(app).lock();
        if (unless_open && state->open) {
            return std::pair{*state->open, false};
        }
        if (still && !still(*state)) {
            return std::nullopt;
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
    return std::pair{id, true};
}

Entered open_in(const shell::AppHandle& app, const std::string& id, const StillHolds& still) {
    commit_note_edit(app);
    {
        auto state = state_of(app).lock();
        if (still && !still(*state)) {
            return Entered::Moved;
        }
        if (!state->find(id)) {
            auto report = std::ranges::find(state->reports, id, &api::ReportRecord::id);
            if (report == state->reports.end()) {
                return Entered::NotListed;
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
    return Entered::Done;
}

}  // namespace

std::string start(const shell::AppHandle& app, const std::string& title) {
    return start_in(app, title, false, {}, {})->first;
}

std::optional<std::pair<std::string, bool>> open_or_start(
    const shell::AppHandle& app, const std::string& title,
    const std::function<void(const std::string&)>& started, std::optional<std::uint64_t> exam_generation) {
    StillHolds still;
    if (exam_generation) {
        still = [&app, generation = *exam_generation](const ConsultationState&) {
            return exam_unmoved(app, generation);
        };
    }
    return start_in(app, title, true, still, started);
}

std::optional<std::string> own_or_start(const shell::AppHandle& app, const WorkOwner& owner,
                                        const std::string& title) {
    if (owner.consultation) {
        return owner.consultation;
    }
    return start_for(app, owner, title);
}

Entered open_for(const shell::AppHandle& app, const WorkOwner& owner, const std::string& id) {
    StillHolds at_act = as_at_act(app, owner);
    // Opened meanwhile by another road (the exam's waiter) is what this open would do.
    return open_in(app, id, [&](const ConsultationState& state) {
        return at_act(state) || (state.open == id && exam_unmoved(app, owner.exam_generation));
    });
}

std::optional<std::string> start_for(const shell::AppHandle& app, const WorkOwner& owner,
                                     const std::string& title,
                                     const std::function<void(const std::string&)>& started) {
    auto made = start_in(app, title, false, as_at_act(app, owner), started);
    return made ? std::optional(made->first) : std::nullopt;
}

bool open(const shell::AppHandle& app, const std::string& id) {
    return open_in(app, id, {}) == Entered::Done;
}

void choose(const shell::AppHandle& app, std::optional<std::string> id) {
    state_of(app).lock()->history_open = false;
    if (id) {
        open(app, *id);
    } else {
        leave(app);
    }
    widget::refresh(app);
}

namespace {

void close_open(ConsultationState& state) {
    state.open.reset();
    state.editing_note.reset();
    state.dossier_folded = false;
}

void after_leaving(const shell::AppHandle& app) {
    modes::select(app);
    widget::refresh(app);
}

}  // namespace

void leave(const shell::AppHandle& app) {
    commit_note_edit(app);
    close_open(*state_of(app).lock());
    after_leaving(app);
}

bool leave_if(const shell::AppHandle& app, std::uint64_t exam_generation,
              const std::function<bool(const std::string&)>& not_the_works) {
    // The page's answer to the commit finds its note by id wherever it is.
    commit_note_edit(app);
    {
        auto state = state_of(app).lock();
        if (!state->open || !exam_unmoved(app, exam_generation) || !not_the_works(*state->open)) {
            return false;
        }
        close_open(*state);
    }
    after_leaving(app);
    return true;
}

void open_in_web_app(const shell::AppHandle& app) {
    std::optional<std::string> id = current_id(app);
    if (!id) {
        return;
    }
    // The sealed settings hold the address; the token is not needed to open a page.
    std::string address = web_app_address(config::web_app_url(config::load_sealed()), *id);
    if (!platform::open_url(address)) {
        widget::show_not_opened(app, std::move(address));
    }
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
