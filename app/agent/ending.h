#pragma once
// The agent's end, from the menu's quit or from the session's (SIGTERM at log-out): it waits, for a
// bounded time and with the widget saying so, for the dictations still transcribed or written in the
// background, then ends with what it could not finish said in agent.log.
#include <chrono>

#include "shell/app.h"

namespace tavorin::ending {

struct Timing {
    std::chrono::milliseconds quit_wait{120'000};    // the menu's quit
    std::chrono::milliseconds session_wait{20'000};  // within what a session manager gives at log-out
    std::chrono::milliseconds poll{100};
};

// The process-wide timing; tests shrink it.
Timing timing();
void set_timing(Timing timing);

// The menu's quit: exit code 0, at once when no background dictation runs.
void quit(const shell::AppHandle& app);
// The session's end: the same, within the session's time.
void session_end(const shell::AppHandle& app);
// From now on a SIGTERM is the session's end; a second one ends the agent at once.
void watch_session_end(const shell::AppHandle& app);

}  // namespace tavorin::ending
