#include "app/update.h"

namespace tavorin::update {

// Not built yet: the updates issue gives it its body.
void start(const shell::AppHandle&) {}
std::optional<std::string> pending_version(const shell::AppHandle&) {
    return std::nullopt;
}
void check_now(const shell::AppHandle&) {}
void install(const shell::AppHandle&) {}

}  // namespace tavorin::update
