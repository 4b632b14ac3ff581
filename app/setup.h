#pragma once
// The set-up window and its checklist.
#include <string>
#include <vector>

#include "app/payloads.h"
#include "shell/app.h"

namespace tavorin::setup {

// True when this start shows the first-run welcome (the sign-in is then left to it).
bool show_welcome_once(const shell::AppHandle& app);
void open_window(const shell::AppHandle& app);
std::vector<SetupCheck> status(const shell::AppHandle& app);
void action(const shell::AppHandle& app, const std::string& id);
void close(const shell::AppHandle& app);

}  // namespace tavorin::setup
