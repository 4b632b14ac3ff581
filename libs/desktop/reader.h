#pragma once
// Reads of what the foreground application shows: the window structure for support, the selected text
// (through accessibility, else copied through the clipboard), and the plain copy of a text.
#include <optional>
#include <string>
#include <string_view>

#include "desktop/backend.h"

namespace tavorin::desktop {

// Appends the tree of `element` from `depth` on. Stops at limits.depth (one "... (depth limit)" line
// under an element with children), after limits.max_elements elements or at the deadline; then the
// last line says why it stopped. Returns false when it stopped early.
struct DumpState {
    int written = 0;
    Instant deadline;
    bool stopped = false;
};
bool dump_element_tree(Element& element, int depth, const DumpLimits& limits, Clock& clock, DumpState& state,
                       std::string& out);

// "Fenêtre : {name} · processus : {process}", a blank line, then the tree of the window.
std::string window_structure(Element& window, std::string_view process, const DumpLimits& limits,
                             Clock& clock);

[[nodiscard]] std::optional<std::string> describe_front_window(Backend& backend,
                                                               const DumpLimits& limits = {});

using namespace std::chrono_literals;

struct SelectionTiming {
    Duration modifier_wait = 1500ms;
    Duration remote_copy = 1500ms;
    Duration fallback_copy = 500ms;
};

// The selected text of the foreground application: accessibility first, the clipboard copy for an
// application it cannot read and for remote viewers. A blank selection gives none. `asked` is when the
// user asked for it (the shortcut's press), now when not given.
[[nodiscard]] std::optional<std::string> selected_text(Backend& backend, Clock& clock = system_clock(),
                                                       const SelectionTiming& timing = {},
                                                       std::optional<Instant> asked = std::nullopt);
// Accessibility only.
[[nodiscard]] std::optional<std::string> uia_selection(Backend& backend);

// Puts a text (and HTML) on the clipboard; logs "copy: clipboard busy" when it cannot.
[[nodiscard]] bool copy(Backend& backend, std::string_view text,
                        std::optional<std::string_view> html = std::nullopt);

}  // namespace tavorin::desktop
