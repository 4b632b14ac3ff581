#include "app/main/ending.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/agent.h"
#include "app/agent/locked.h"
#include "app/dictation/flow.h"
#include "app/ledger/ledger.h"
#include "app/widget/widget.h"
#include "core/base/log.h"
#include "core/base/tasks.h"
#include "shell/display_lost.h"

namespace tavorin::main::ending {
namespace {

constexpr std::string_view kTarget = "tavorin_agent";
constexpr std::string_view kWaiting = "Fermeture après les dictées en cours\u2026";
constexpr std::string_view kLeft = "Fermeture : {} élément(s) gardé(s) pour le prochain démarrage.";

void say_left(const flow::Unfinished& left, std::string_view why) {
    if (!left.jobs.empty()) {
        std::vector<std::string> reports;
        for (const auto& [id, count] : left.jobs) {
            reports.push_back(count > 1 ? fmt::format("{} ({})", id, count) : id);
        }
        log::warn(kTarget, "{}: dictations not finished in Tavorin, report {}", why,
                  fmt::join(reports, ", "));
    }
    if (left.live_takes > 0) {
        log::warn(kTarget, "{}: {} live take(s) not finished, kept on disk for the next start", why,
                  left.live_takes);
    }
    if (left.insertions > 0) {
        log::warn(kTarget, "{}: {} insertion(s) under way, their outcome not known", why, left.insertions);
    }
    if (left.kept_recordings > 0) {
        log::warn(kTarget, "{}: {} recording(s) kept for « Réessayer » not sent", why, left.kept_recordings);
    }
    if (left.kept_texts > 0) {
        log::warn(kTarget, "{}: {} kept text(s) not inserted", why, left.kept_texts);
    }
    // Nothing leaves the folder from here: what it holds is what the next start offers again.
    ledger::keep_all();
    if (std::size_t on_disk = ledger::held(); on_disk > 0) {
        log::warn(kTarget, "{}: {} item(s) of unfinished work kept on disk for the next start", why, on_disk);
    }
    log::info(kTarget, "{}: the agent ends", why);
}

// A recording that runs is stopped as the doctor's stop would: its run is then a job the end waits for.
void stop_running_recording(const shell::AppHandle& app, std::string_view why, bool at_window = true) {
    std::optional<ActiveRecording> active = app.state<Agent>().active_recording.get();
    if (!active || active->ending) {
        return;
    }
    log::info(kTarget, "{}: the recording under way is stopped and sent", why);
    flow::stop_recording(app, active->since, at_window);
}

// The end's own words on the widget. What the card they replace keeps waits in the queue first, counted
// and kept with the rest; and they are no free phase, so no held card comes back over them.
void show_end(const shell::AppHandle& app, std::string words) {
    if (std::optional<HeldFailure> shown = flow::shown_card(app)) {
        flow::hold_for_later(app, std::move(*shown));
    }
    widget::set_phase(app, AgentPhase::loading(std::move(words)));
}

void wait_for_runs(const shell::AppHandle& app, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const std::chrono::milliseconds poll = timing.get().poll;
    while (flow::unfinished(app).running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(poll);
    }
}

// Off the UI thread: what is left said, shown a moment when the folder keeps some of it, and the end.
void finish(const shell::AppHandle& app, std::string_view why) {
    say_left(flow::unfinished(app), why);
    if (std::size_t on_disk = ledger::held(); on_disk > 0) {
        show_end(app, fmt::format(kLeft, on_disk));
        std::this_thread::sleep_for(timing.get().left_shown);
    }
    app.exit(0);
}

void leave(const shell::AppHandle& app, std::chrono::milliseconds wait, std::string_view why) {
    stop_running_recording(app, why);
    if (!flow::unfinished(app).running() && ledger::held() == 0) {
        say_left(flow::unfinished(app), why);
        app.exit(0);
        return;
    }
    if (flow::unfinished(app).running()) {
        log::info(kTarget, "{}: waiting up to {} ms for the dictations under way", why, wait.count());
        show_end(app, std::string(kWaiting));
    }
    std::move_only_function<void()> waiting = [app, wait, why = std::string(why)] {
        wait_for_runs(app, wait);
        finish(app, why);
    };
    // Detached: it ends the loop itself, nothing waits for it.
    if (!tasks::try_detach(waiting)) {
        say_left(flow::unfinished(app), why);
        app.exit(0);
    }
}

// The ends asked of the agent: the session's log-out, Ctrl+C in the terminal that started it, and that
// terminal closed. All three run the session's end.
constexpr std::array kEndSignals = {SIGTERM, SIGINT, SIGHUP};

std::string_view signal_name(int number) {
    switch (number) {
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "SIGTERM";
    }
}

int wake_pipe[2] = {-1, -1};

// The signal handler: only the write, which is safe there.
void on_terminate(int number) {
    int saved = errno;
    char byte = static_cast<char>(number);
    (void)!::write(wake_pipe[1], &byte, 1);  // a pipe already full wakes the loop all the same
    errno = saved;
}

void watch_terminations(shell::AppHandle app) {
    int seen = 0;
    char byte = 0;
    while (true) {
        ssize_t got = ::read(wake_pipe[0], &byte, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return;
        }
        if (++seen == 1) {
            log::info(kTarget, "session end: {} received", signal_name(byte));
            session_end(app);
        } else {
            log::info(kTarget, "session end: asked again, the agent ends now");
            ledger::keep_all();
            app.exit(0);
        }
    }
}

}  // namespace

void quit(const shell::AppHandle& app) {
    leave(app, timing.get().quit_wait, "quit");
}

void session_end(const shell::AppHandle& app) {
    leave(app, timing.get().session_wait, "session end");
}

void watch_display(const shell::AppHandle& app) {
    shell::on_display_lost([app] {
        constexpr std::string_view why = "display lost";
        log::warn(kTarget, "{}: the X display is gone, the session's end runs without the widget", why);
        // Nothing may ask the display for the window in front any more.
        stop_running_recording(app, why, false);
        wait_for_runs(app, timing.get().session_wait);
        say_left(flow::unfinished(app), why);
        return 0;
    });
}

void watch_session_end(const shell::AppHandle& app) {
    if (wake_pipe[0] >= 0 || ::pipe2(wake_pipe, O_CLOEXEC) != 0) {
        return;
    }
    std::move_only_function<void()> watching = [app] { watch_terminations(app); };
    if (!tasks::try_detach(watching)) {
        log::warn(kTarget, "no thread for the session's end: a log-out ends the agent at once");
        return;
    }
    struct sigaction action {};
    action.sa_handler = on_terminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : kEndSignals) {
        struct sigaction before {};
        (void)::sigaction(number, nullptr, &before);  // cannot fail: a catchable signal
        // What the starter ignores stays ignored (nohup, a job in the background of a shell); a log-out
        // is always the session's end.
        if (number != SIGTERM && before.sa_handler == SIG_IGN) {
            continue;
        }
        (void)::sigaction(number, &action, nullptr);  // cannot fail: a valid action for a catchable signal
    }
}

}  // namespace tavorin::main::ending
