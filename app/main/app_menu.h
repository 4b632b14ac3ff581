#pragma once
// The agent's right-click menu and the one dispatcher of every menu pick (native menus and the
// pop-up menu drawn in the widget).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace tavorin::main {

// What the agent menu shows, read at the moment of the right-click.
struct MenuFacts {
    bool signed_in = false;
    std::optional<std::string> account;  // the signed-in e-mail address
    bool radiology = false;
    std::optional<std::string> held_update;  // the version of an update ready to install
    bool autostart = false;                  // start at log-on registered
    bool autostart_available = true;         // false for a program of a build tree
};

shell::Menu agent_menu(const MenuFacts& facts);
// The agent menu as the state is now. UI thread.
[[nodiscard]] std::expected<shell::Menu, std::string> build_app_menu(shell::App& app);

// What a picked id asks for; `argument` is what follows the prefix of a prefixed id.
enum class MenuAction {
    None,
    LeaveConsultation,
    ConsultationList,
    OpenInWebApp,
    OpenConsultation,
    InsertReport,
    ChooseMode,
    SignIn,
    SignOut,
    Setup,
    RefreshTemplates,
    ToggleAutostart,
    CopyDiagnostics,
    OpenLogFolder,
    CopyWindowStructure,
    PrepareExam,
    CheckUpdate,
    InstallUpdate,
    Quit,
};
struct MenuPick {
    MenuAction action = MenuAction::None;
    std::string argument;
    bool operator==(const MenuPick&) const = default;
};
MenuPick read_pick(std::string_view id);

// Runs the pick's action on the UI thread. An unknown id does nothing.
void on_menu_event(shell::App& app, const std::string& id);

}  // namespace tavorin::main
