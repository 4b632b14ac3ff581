/*
 * Resolves the mode id remembered in state.json against a template list, builds the mode menu, and
 * copies the front window's structure to the clipboard. The list and the menu state come in as
 * arguments, so the only state kept between calls is the "mode" key, read afresh each time it is
 * needed. The menu does not read that key: it ticks entries by the current mode id it is given.
 */
#include "app/dictation/modes.h"

#include <fmt/format.h>

#include <thread>

#include "core/base/log.h"
#include "core/storage/state_file.h"

namespace tavorin::modes {

std::optional<std::string> persisted_mode() {
    json::Json value = state_file::get("mode");
    if (!value.is_string()) {
        return std::nullopt;
    }
    return value.get<std::string>();
}

bool persisted_is_cursor_mode(const TemplateList& templates) {
    return templates.resolve_mode(persisted_mode()).kind != Mode::Kind::Template;
}

Mode mode_to_apply(const TemplateList& templates) {
    auto remembered = persisted_mode();
    if (templates.is_radiology()) {
        Mode mode = templates.default_mode();
        // Written only on a difference, so repeated calls leave the file alone; with nothing
        // remembered the comparison also differs, and the id is stored.
        if (remembered != mode.id()) {
            state_file::set("mode", mode.id());
        }
        return mode;
    }
    return templates.resolve_mode(remembered);
}

PopMenu menu(const TemplateList& templates, const MenuState& state) {
    PopMenu out;
    out.title = "Modèle de rapport";
    const bool radiologist = templates.is_radiology();
    const std::string cursor_id = templates.default_mode().id();

    MenuEntry cursor{
        "item",         "mode:" + cursor_id, "Dictée", std::nullopt, state.current_mode_id == cursor_id,
        state.signed_in};
    // The exam's template shows only under a ticked cursor entry; with a template mode current,
    // the entry has no subtitle.
    if (cursor.checked && state.exam_template_name) {
        cursor.sub = fmt::format("Mise en forme : {}", *state.exam_template_name);
    }
    out.entries.push_back(std::move(cursor));

    for (const ReportTemplate& t : templates.templates) {
        bool offered = radiologist ? !t.is_radiology() : t.id != templates::kDictationTemplateId;
        if (offered) {
            out.entries.push_back(
                {"item", "mode:" + t.id, t.name, std::nullopt, state.current_mode_id == t.id, true});
        }
    }

    if (state.signed_in) {
        out.entries.push_back({"action", "refresh", "Actualiser les modèles", std::nullopt, false, true});
    } else {
        out.entries.push_back(
            {"header", std::nullopt, "Modèles : connectez-vous (clic droit)", std::nullopt, false, false});
    }
    return out;
}

// Blocks its thread for the notice delay and uses both references after it, so they must outlive
// the whole call.
void copy_window_structure_thread(const main::diagnostics::Support& support,
                                  const main::diagnostics::Timing& timing) {
    std::optional<std::string> structure = support.describe_front_window();
    // Copied only when the clipboard took the text as it was read.
    bool copied = structure && support.copy_text(*structure);
    log::info("tavorin_agent::modes", "window structure copied: {}", copied ? "true" : "false");
    std::string message = !structure ? "Structure illisible"
                          : copied   ? "Structure copiée"
                                     : "Structure non copiée : presse-papiers occupé";
    // Only a readable structure the clipboard refused gives a notice phase; an unreadable one ends
    // as done, like a successful copy.
    AgentPhase notice = !structure || copied ? AgentPhase::done(message) : AgentPhase::notice(message);
    if (!support.show_if_free(notice)) {
        return;
    }
    std::this_thread::sleep_for(timing.notice);
    support.clear_if_still(notice);
}

}  // namespace tavorin::modes
