/*
 * Prints a window's accessibility tree as indented text within limits of depth, count and time,
 * and fetches the selected text of the application in front. One DumpState travels through the
 * whole recursion, so its count, deadline and stop flag hold for the tree, not per branch. For a
 * selection, the backend does the reading and copying, while the order of the attempts and their
 * time limits are decided here.
 */
#include "desktop/reader.h"

#include <fmt/format.h>

#include "core/base/log.h"
#include "core/base/text.h"
#include "desktop/paste.h"
#include "desktop/tables.h"

namespace tavorin::desktop {
namespace {

constexpr std::string_view kLog = "tavorin_agent_windows";

// The flag makes a later call with the same state return before it writes, so the reason stands
// once, as the last line.
void write_stop_line(DumpState& state, std::string_view why, std::string& out) {
    state.stopped = true;
    out += fmt::format("... (stopped early: {})\n", why);
}

}  // namespace

bool dump_element_tree(Element& element, int depth, const DumpLimits& limits, Clock& clock, DumpState& state,
                       std::string& out) {
    if (state.stopped) {
        return false;
    }
    // Tested before the element is read: with a limit of 3, the fourth element writes the stop
    // line instead of itself.
    if (state.written >= limits.max_elements) {
        write_stop_line(state, fmt::format("{} elements", limits.max_elements), out);
        return false;
    }
    if (clock.now() >= state.deadline) {
        write_stop_line(state, "time limit", out);
        return false;
    }
    ++state.written;
    // Depth 3 gives six spaces; a negative depth would become a huge count in the cast.
    std::string indent(static_cast<std::size_t>(2 * depth), ' ');
    std::string name = element.name().value_or("<unnamed>");
    std::string type = element.type_name();
    std::string value = type == "text" ? element.value() : std::string();
    if (!value.empty() && value != name) {
        out += fmt::format("{}[{}] {}: {}\n", indent, type, name, value);
    } else {
        out += fmt::format("{}[{}] {}\n", indent, type, name);
    }
    // Fetched even at the depth limit, because the limit line is due only when something lies
    // below.
    auto children = element.children();
    if (depth < limits.depth) {
        if (children) {
            for (auto& child : *children) {
                if (!dump_element_tree(*child, depth + 1, limits, clock, state, out)) {
                    return false;
                }
            }
        }
    } else if (children && !children->empty()) {
        out += fmt::format("{}  ... (depth limit)\n", indent);
    }
    return true;
}

std::string window_structure(Element& window, std::string_view process, const DumpLimits& limits,
                             Clock& clock) {
    std::string out = fmt::format("Fenêtre : {} · processus : {}\n\n", window.name().value_or(""), process);
    DumpState state;
    state.deadline = clock.now() + limits.deadline;
    // The result can be dropped: a tree cut short is still returned, and its last line gives the
    // reason.
    dump_element_tree(window, 0, limits, clock, state, out);
    return out;
}

std::optional<std::string> describe_front_window(Backend& backend, const DumpLimits& limits) {
    return backend.describe_front_window(limits);
}

std::optional<std::string> selected_text(Backend& backend, Clock& clock, const SelectionTiming& timing,
                                         std::optional<Instant> asked) {
    // Fixed before the steps below, so the accessibility read and the modifier wait do not shift
    // the moment handed to copy_selection.
    const Instant since = asked.value_or(clock.now());
    auto front = backend.front_process();
    if (!front) {
        return std::nullopt;
    }
    Duration copy_timeout = timing.remote_copy;
    if (!is_remote_viewer(front->exe, backend.tables())) {
        Selection selection = backend.selected_text(front->pid);
        if (selection.kind == SelectionKind::Text) {
            return selection.text;
        }
        // Empty is an answer, so no copy is tried; the remaining kinds fall through to the
        // clipboard with the shorter limit.
        if (selection.kind == SelectionKind::Empty) {
            return std::nullopt;
        }
        copy_timeout = timing.fallback_copy;
    }
    // Held modifiers would turn Ctrl+C into another shortcut.
    if (!paste::wait_modifiers_released(backend, clock, timing.modifier_wait)) {
        return std::nullopt;
    }
    auto copied = backend.copy_selection(copy_timeout, since);
    // Trimming only serves the blank test; the copied text is returned with its outer spaces.
    if (!copied || text::trim(*copied).empty()) {
        return std::nullopt;
    }
    return copied;
}

std::optional<std::string> uia_selection(Backend& backend) {
    auto front = backend.front_process();
    if (!front) {
        return std::nullopt;
    }
    Selection selection = backend.selected_text(front->pid);
    if (selection.kind != SelectionKind::Text) {
        return std::nullopt;
    }
    return selection.text;
}

bool copy(Backend& backend, std::string_view text, std::optional<std::string_view> html) {
    if (!backend.set_text(text, html)) {
        log::warn(kLog, "copy: clipboard busy");
        return false;
    }
    return true;
}

}  // namespace tavorin::desktop
