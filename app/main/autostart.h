#pragma once
// Start at log-on: the user's choice under "autostart" of state.json, applied at each start.
#include <filesystem>
#include <functional>
#include <optional>

#include "core/base/json.h"
#include "shell/app.h"
#include "shell/autostart.h"

namespace tavorin::main::autostart {

// Reads and writes the user's choice. get gives null when no choice was ever stored, none when the
// store exists but cannot be read.
struct ChoiceStore {
    std::function<std::optional<json::Json>()> get;
    std::function<void(const json::Json&)> set;
};

// The choice as the agent keeps it: the "autostart" key of state.json.
ChoiceStore state_choice();

// The shell's start-at-log-on service for "Tavorin Agent", started without arguments.
shell::AutostartConfig plugin();

// The service's answer; an error counts as false.
bool is_enabled(const shell::Autostart& service);
// A program of a build tree (bin/ beside the build's CMakeCache.txt), which a rebuild or a removed
// checkout takes away: the release archive's program is none.
bool in_build_tree(const std::filesystem::path& program);
// The running program, by /proc/self/exe; empty when it cannot be read.
std::filesystem::path running_program();

// Never stored: stores true and enables; true: enables again; false: leaves it alone. A store that
// cannot be read or a value that is not a boolean leaves the registration as it is, the last choice
// known, and turns nothing on. A program of a build tree registers nothing and stores nothing: the
// session would start it from there.
void apply_at_start(const shell::Autostart& service, const ChoiceStore& choice = state_choice(),
                    const std::filesystem::path& program = running_program());
// False for a program of a build tree: it is never registered, from any button or menu.
bool available(const shell::Autostart& service);
// Why the rows that switch it on are disabled when it is not available.
inline constexpr std::string_view kUnavailable = "indisponible : programme non installé";

// Flips the registration; the new choice is stored first and stays whatever follows. Nothing for a
// program of a build tree.
void toggle(const shell::Autostart& service, const ChoiceStore& choice = state_choice());

// The agent menu's check item "Lancer à l'ouverture de session", disabled with its reason when not
// available.
shell::MenuItem menu_item(bool checked, bool available = true);

}  // namespace tavorin::main::autostart
