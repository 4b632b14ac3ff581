#include "app/setup.h"

namespace tavorin::setup {

// Not built yet: the set-up window issue gives these their bodies.
bool show_welcome_once(const shell::AppHandle&) {
    return false;
}
void open_window(const shell::AppHandle&) {}
std::vector<SetupCheck> status(const shell::AppHandle&) {
    return {};
}
void action(const shell::AppHandle&, const std::string&) {}
void close(const shell::AppHandle&) {}

}  // namespace tavorin::setup
