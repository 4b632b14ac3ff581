#pragma once
// The agent's end, from the menu's quit, the session's (SIGTERM at log-out, SIGINT or SIGHUP from the
// terminal that started it) or the loss of the X display: a recording that runs is stopped as a stop
// does, and its run waited for with the dictations still transcribed or written in the background, for
// a bounded time and with the widget saying so; then the agent ends with what it leaves said in
// agent.log and on the widget. What it leaves is in the ledger of unfinished work already, for the next
// start.
#include <chrono>

#include "app/agent/settable.h"
#include "shell/app.h"

namespace tavorin::main::ending {

struct Timing {
    std::chrono::milliseconds quit_wait{120'000};    // the menu's quit
    std::chrono::milliseconds session_wait{20'000};  // within what a session manager gives at log-out
    std::chrono::milliseconds poll{100};
    std::chrono::milliseconds left_shown{1500};  // the widget says what the end leaves
};

// The process-wide timing; tests shrink it.
inline Settable<Timing> timing;

// The menu's quit: exit code 0, at once when no background dictation runs. Any thread.
void quit(const shell::AppHandle& app);
// The session's end: the same, within the session's time. Any thread.
void session_end(const shell::AppHandle& app);
// From now on a SIGTERM, a SIGINT or a SIGHUP is the session's end (the last two unless the starter
// ignores them); a second one of any ends the agent at once. Any thread.
void watch_session_end(const shell::AppHandle& app);
// From now on the loss of the X display runs the session's end on the thread that found it, without
// the loop, and then ends the process. UI thread, once the display is open.
void watch_display(const shell::AppHandle& app);

}  // namespace tavorin::main::ending
