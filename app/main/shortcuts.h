#pragma once
// The agent's global shortcuts: their keys, and what a press of each does.
#include <vector>

#include "shell/app.h"

namespace tavorin::main {

inline constexpr shell::Shortcut kEscape{0, shell::Key::Escape};
inline constexpr shell::Shortcut kNoteShortcut{shell::kControl | shell::kAlt, shell::letter_key('C')};
inline constexpr shell::Shortcut kDictationShortcut{shell::kControl | shell::kAlt, shell::letter_key('D')};
inline constexpr shell::Shortcut kExamShortcut{shell::kControl | shell::kAlt, shell::letter_key('E')};
inline constexpr shell::Shortcut kReportShortcut{shell::kControl | shell::kAlt, shell::letter_key('R')};

// The keys of every shortcut above, which a paste waits for: X gives all keys to the agent while one is down.
std::vector<char> shortcut_keys();

// UI thread.
void on_shortcut(shell::App& app, const shell::Shortcut& shortcut, shell::ShortcutState state);

}  // namespace tavorin::main
