#include "app/app_menu.h"

namespace tavorin::main {

// Until the agent menu is built: quitting only.
std::expected<shell::Menu, std::string> build_app_menu(const shell::AppHandle&) {
    return shell::Menu{{.kind = shell::MenuItem::Kind::Item, .id = "quit", .label = "Quitter Tavorin Agent"}};
}

void on_menu_event(const shell::AppHandle& app, const std::string& id) {
    if (id == "quit") {
        app.exit(0);
    }
}

}  // namespace tavorin::main
