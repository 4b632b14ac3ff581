#pragma once
// Runs the application's loop for a while, waiting for nothing in particular: whatever is posted or
// queued meanwhile happens.
#include <chrono>

#include "shell/app.h"

namespace tavorin::test {

inline void run_for(shell::App& app, std::chrono::milliseconds duration) {
    (void)app.run_until([] { return false; }, duration);  // never done: the time is the point
}

}  // namespace tavorin::test
