/*
 * Routes a pressed global shortcut to the dictation, consultation or exam code; a new shortcut
 * needs both an entry in the key list and a branch in the dispatch.
 */
#include "app/main/shortcuts.h"

#include <optional>

#include "app/consultation/consultation.h"
#include "app/dictation/flow.h"
#include "app/exam/exam.h"

namespace tavorin::main {

std::vector<char> shortcut_keys() {
    std::vector<char> keys;
    for (const shell::Shortcut& shortcut :
         {kEscape, kNoteShortcut, kDictationShortcut, kExamShortcut, kReportShortcut}) {
        // Modifiers are dropped: Control+Alt+D adds only the character for D.
        keys.push_back(shell::key_char(shortcut.key));
    }
    return keys;
}

void on_shortcut(shell::App& app, const shell::Shortcut& shortcut, shell::ShortcutState state) {
    // Acting on another state too would call the toggle twice for one keystroke, ending the
    // dictation it had just started.
    if (state != shell::ShortcutState::Pressed) {
        return;
    }
    shell::AppHandle handle = app.handle();
    if (shortcut == kEscape) {
        flow::cancel(handle);
    } else if (shortcut == kNoteShortcut) {
        consultation::add_note(handle);
    } else if (shortcut == kDictationShortcut) {
        flow::toggle_dictation(handle);
    } else if (shortcut == kExamShortcut) {
        exam::prepare(handle);
    } else if (shortcut == kReportShortcut) {
        flow::press_insert_report(handle, std::nullopt);
    }
}

}  // namespace tavorin::main
