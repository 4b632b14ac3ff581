#pragma once
// The agent's start: its managed states, the set-up sequence, and the handlers of deep links, the
// widget window's events and the pages' commands.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"

namespace tavorin::main {

struct SetupTiming {
    // How long the reason of a start that cannot go on stays on screen before the program ends.
    std::chrono::milliseconds fatal_notice{4000};
};

// The managed states, in their order, before the shell's build fixes its state map.
void manage_states(shell::Builder& builder, std::optional<std::filesystem::path> insertion_log);
// The handlers, the command table and the set-up sequence.
void install_handlers(shell::Builder& builder, SetupTiming timing = {});

// UI thread.
[[nodiscard]] std::expected<void, std::string> start_agent(shell::App& app, const SetupTiming& timing = {});

// UI thread.
void on_deep_link(shell::App& app, const std::vector<std::string>& urls);
// UI thread.
void on_widget_window_event(shell::App& app, const shell::WindowEvent& event);
// UI thread.
void grant_keyboard(shell::App& app);
// UI thread.
void release_keyboard(shell::App& app);

// The pages' command table; false for a name that is not one of the agent's commands. UI thread.
bool invoke_handler(shell::App& app, const shell::Call& call, const shell::Reply& reply);

}  // namespace tavorin::main
