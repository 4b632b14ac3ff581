#pragma once
// The signed updates: the periodic check and the install.
#include "shell/app.h"

namespace tavorin::update {

void start(const shell::AppHandle& app);
std::optional<std::string> pending_version(const shell::AppHandle& app);
void check_now(const shell::AppHandle& app);
void install(const shell::AppHandle& app);

}  // namespace tavorin::update
