#pragma once
// The dictation modes as the user picks and the agent remembers them: the mode id kept under "mode"
// of state.json, the mode it gives against the current template list, and the widget's mode menu.
// The agent state applies them under its own locks.
#include <optional>
#include <string>
#include <string_view>

#include "app/agent/payloads.h"
#include "app/main/diagnostics.h"
#include "core/report/templates.h"
#include "shell/app.h"

namespace tavorin::modes {

// The remembered mode id, when state.json holds a text under "mode".
[[nodiscard]] std::optional<std::string> persisted_mode();

// Whether the remembered id gives cursor dictation or live radiology against this list.
[[nodiscard]] bool persisted_is_cursor_mode(const TemplateList& templates);

// The mode to apply for this list: a radiologist always returns to live radiology (and the file is
// set to say so); any other account gets the remembered id resolved, or the list's default.
Mode mode_to_apply(const TemplateList& templates);

struct MenuState {
    std::string current_mode_id;
    bool signed_in = false;
    std::optional<std::string> exam_template_name;  // the open exam's template, when it has one
};

// "Modèle de rapport": the cursor mode, the selectable templates in list order, then refresh (or the
// sign-in hint when signed out).
PopMenu menu(const TemplateList& templates, const MenuState& state);

// "Copier la structure de la fenêtre active": the body of the thread the menu starts. Copies the
// structure to the clipboard, shows "Structure copiée" only when the clipboard took it ("Structure
// illisible" when nothing could be read) while the widget is free, and clears that notice after its
// delay, in this same thread, unless another phase replaced it.
void copy_window_structure_thread(const main::diagnostics::Support& support,
                                  const main::diagnostics::Timing& timing = {});

// The agent-bound forms, reading and writing the shared state one field at a time.

// Re-applies the remembered mode against the current list; a redraw only when the mode changed. Any thread.
void select(const shell::AppHandle& app);
// Any thread.
[[nodiscard]] bool persisted_is_cursor_mode(const shell::AppHandle& app);
// The mode menu as the widget shows it now. Any thread.
PopMenu menu(const shell::AppHandle& app);
// Closes any open pop-up menu, else opens the mode menu (closing the reports panel). Any thread.
void toggle_mode_menu(const shell::AppHandle& app);
// The cached template list and the remembered mode, applied at once. Any thread.
void refresh_templates(const shell::AppHandle& app);

// The mode choice of a menu ("mode:" followed by the id): remembered in state.json, recorded as the
// open exam's template, applied and redrawn; the live session is readied for a cursor mode. True when
// the mode changed, and only then is the open consultation's report rewritten. Any thread (a short write of
// state.json).
bool choose(const shell::AppHandle& app, const std::string& mode_id);

}  // namespace tavorin::modes
