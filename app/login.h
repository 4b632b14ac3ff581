#pragma once
// The desktop sign-in through the user's browser.
#include <string>

#include "shell/app.h"

namespace tavorin::login {

void start(const shell::AppHandle& app);
// A callback address from the deep link or the loopback listener.
void handle_callback(const shell::AppHandle& app, const std::string& url);
void sign_out(const shell::AppHandle& app);

}  // namespace tavorin::login
