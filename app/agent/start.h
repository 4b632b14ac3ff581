#pragma once
// The agent's start: its managed states, the set-up sequence, and the handlers of shortcuts, deep links,
// the widget window's events and the pages' commands.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

struct SetupTiming {
    // How long the reason of a start that cannot go on stays on screen before the program ends.
    std::chrono::milliseconds fatal_notice{4000};
};

// The managed states, in their order, before the shell's build fixes its state map.
void manage_states(shell::Builder& builder, std::optional<std::filesystem::path> insertion_log);
// The handlers, the command table and the set-up sequence.
void install_handlers(shell::Builder& builder, SetupTiming timing = {});

[[nodiscard]] std::expected<void, std::string> setup(shell::App& app, const SetupTiming& timing = {});

void on_shortcut(shell::App& app, const shell::Shortcut& shortcut, shell::ShortcutState state);
void on_deep_link(shell::App& app, const std::vector<std::string>& urls);
void on_widget_window_event(shell::App& app, const shell::WindowEvent& event);
void grant_keyboard(shell::App& app);
void release_keyboard(shell::App& app);

// The host of an address as its parser reads it (user information and port left out); none when the
// address has no authority.
std::optional<std::string> url_host(std::string_view url);

// The pages' command table; false for a name that is not one of the agent's commands.
bool invoke_handler(shell::App& app, const shell::Call& call, const shell::Reply& reply);
// The agent's command names, for the tests of the table.
std::vector<std::string_view> command_names();

}  // namespace tavorin::main
