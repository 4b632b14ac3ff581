#include "app/login.h"

namespace tavorin::login {

// Not built yet: the sign-in issue gives these their bodies.
void start(const shell::AppHandle&) {}
void handle_callback(const shell::AppHandle&, const std::string&) {}
void sign_out(const shell::AppHandle&) {}

}  // namespace tavorin::login
