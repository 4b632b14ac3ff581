#pragma once
// The agent's right-click menu and the one dispatcher of every menu pick (native menus and the
// pop-up menu drawn in the widget).
#include <expected>
#include <string>

#include "shell/app.h"

namespace tavorin::main {

std::expected<shell::Menu, std::string> build_app_menu(const shell::AppHandle& app);
// An unknown id does nothing.
void on_menu_event(const shell::AppHandle& app, const std::string& id);

}  // namespace tavorin::main
