// Notes of a consultation: added without exact duplicates, edited in the widget with the keyboard lent
// to it, removed with the files from the panel. Each change marks what the next save sends.
#include "app/agent/agent.h"
#include "app/consultation/consultation.h"
#include "app/main/start.h"
#include "app/widget/widget.h"
#include "core/base/log.h"
#include "core/base/text.h"

namespace tavorin::consultation {
namespace {

constexpr std::size_t kNoteLimit = 20000;  // characters

bool holds_note(const Consultation& consultation, std::string_view id) {
    return std::ranges::find(consultation.notes, id, &api::Note::id) != consultation.notes.end();
}

// The consultation whose note has this id: the open one first, else any other. An edit that a switch of
// consultation closed ends after `open` has changed, and must still reach its own note.
Consultation* note_owner(ConsultationState& state, std::string_view id) {
    if (state.open) {
        if (Consultation* open = state.find(*state.open); open && holds_note(*open, id)) {
            return open;
        }
    }
    auto owner =
        std::ranges::find_if(state.consultations, [&](const Consultation& c) { return holds_note(c, id); });
    return owner == state.consultations.end() ? nullptr : &*owner;
}

// Removes the note or file from the consultation; its id when something was removed.
std::optional<std::string> remove_from(Consultation& consultation, const std::string& id) {
    std::size_t removed = remove_entry(consultation.notes, id) + remove_item(consultation.attachments, id);
    if (removed == 0) {
        return std::nullopt;
    }
    remove_id(consultation.changed_ids, id);
    consultation.removed_ids.push_back(id);
    return consultation.id;
}

void post_keyboard(const shell::AppHandle& app, bool grant) {
    // A post that fails (the loop has ended) is ignored: the edit is applied all the same.
    (void)app.post(
        [grant](shell::App& ui) { grant ? main::grant_keyboard(ui) : main::release_keyboard(ui); });
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) {
        (void)text::next_code_point(text, pos);  // only the advance counts
    }
    return count;
}

}  // namespace

std::optional<std::size_t> add_note_text(const shell::AppHandle& app, const std::string& text,
                                         std::optional<std::string> consultation_id) {
    Locked<ConsultationState>& locked = app.state<Agent>().consultation;
    // Looked for and started in one hold: a consultation opened meanwhile is joined, never replaced.
    std::string id = consultation_id ? *consultation_id : open_or_start(app, "")->first;
    std::size_t total = 0;
    {
        auto state = locked.lock();
        Consultation* consultation = state->find(id);
        if (!consultation) {
            return std::nullopt;
        }
        if (std::ranges::find(consultation->notes, text, &api::Note::content) == consultation->notes.end()) {
            api::Note note = api::Note::create(text);
            consultation->mark_changed(note.id);
            consultation->notes.push_back(std::move(note));
        }
        total = consultation->notes.size();
    }
    log::info(kTarget, "consultation : note de {} caractères, {} au total", char_count(text), total);
    save_later(app, id);
    return total;
}

void begin_note_edit(const shell::AppHandle& app, const std::string& id) {
    app.state<Agent>().consultation.lock()->editing_note = id;
    post_keyboard(app, true);
    widget::refresh(app);
}

void end_note_edit(const shell::AppHandle& app, const std::string& id, std::optional<std::string> text) {
    Locked<ConsultationState>& locked = app.state<Agent>().consultation;
    {
        auto state = locked.lock();
        if (state->editing_note == id) {
            state->editing_note.reset();
        }
    }
    post_keyboard(app, false);
    if (!text) {
        widget::refresh(app);
        return;
    }
    std::string_view trimmed = text::trim(*text);
    std::optional<std::string> changed;
    {
        auto state = locked.lock();
        Consultation* owner = note_owner(*state, id);
        if (!owner) {
            return;
        }
        if (trimmed.empty()) {
            changed = remove_from(*owner, id);
        } else {
            auto note = std::ranges::find(owner->notes, id, &api::Note::id);
            if (note->content != trimmed) {
                note->content = text::take_chars(trimmed, kNoteLimit);
                owner->mark_changed(id);
                changed = owner->id;
            }
        }
    }
    if (trimmed.empty() && !changed) {
        return;  // nothing removed: no save, no redraw
    }
    if (changed) {
        if (!trimmed.empty()) {
            log::info(kTarget, "consultation : note modifiée");
        }
        save_later(app, *changed);
    }
    widget::refresh(app);
}

void remove_note(const shell::AppHandle& app, const std::string& id) {
    std::optional<std::string> changed;
    {
        auto state = app.state<Agent>().consultation.lock();
        Consultation* open = state->open ? state->find(*state->open) : nullptr;
        if (!open) {
            return;
        }
        changed = remove_from(*open, id);
    }
    if (!changed) {
        return;
    }
    save_later(app, *changed);
    widget::refresh(app);
}

}  // namespace tavorin::consultation
