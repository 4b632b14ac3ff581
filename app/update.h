#pragma once
// The signed updates: the periodic check and the install.
#include "shell/app.h"

namespace tavorin::update {

void start(const shell::AppHandle& app);

}  // namespace tavorin::update
