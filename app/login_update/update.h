#pragma once
// The signed updates: a check 30 s after set-up and 6 h after the end of each check, the download kept
// in memory until the user installs it from the agent menu, the install and the restart. The manifest,
// the signature and the install are the shell's updater's (shell/updater.h).
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/agent/locked.h"
#include "desktop/backend.h"
#include "shell/app.h"
#include "shell/updater.h"

namespace tavorin::update {

inline constexpr std::string_view log_target = "tavorin_agent::update";

struct Timing {
    std::chrono::milliseconds first_check{30000};
    std::chrono::milliseconds between_checks{21600000};
    // An install put off by a dictation under way looks this often whether it has ended.
    std::chrono::milliseconds dictation_poll{1000};
    // How long a notice of the updates stays, as every other notice.
    std::chrono::milliseconds notice{2500};
};

using Restart = std::function<std::expected<void, std::string>(const shell::AppHandle& app,
                                                               const std::filesystem::path& program)>;

// What this process's updates run with. The program uses the defaults; tests shrink the durations,
// bring a clock, their own host's certificate and folder of programs, and stand in for the restart.
struct Options {
    Timing timing;
    desktop::Clock* clock = nullptr;  // the system clock when null
    shell::UpdaterOptions updater;
    Restart restart;       // shell::restart when empty
    std::stop_token stop;  // ends the check loop; the program never asks it to
};

// A downloaded update: the offer and the installer's bytes, verified.
struct Kept {
    shell::UpdateInfo update;
    std::string installer;
};

// Registered with the managed states before the shell's build, so any code holding the application
// handle finds it.
struct Pending {
    Locked<std::optional<Kept>> kept;
    Locked<std::shared_ptr<const Options>> options;
    std::atomic<bool> announcing{false};  // a task brings the notice back once the dictations end
};

// Set-up: keeps the options and spawns the check loop. Any thread.
void start(const shell::AppHandle& app, Options options = {});
// The periodic checks; never ends unless the options' stop is asked. Blocking.
void check_loop(shell::AppHandle app);
// One check with its download; every outcome is logged or shown. Blocks its caller.
void check(const shell::AppHandle& app, bool from_menu);

// Entry points of the agent menu. A check in the background; returns at once. Any thread.
void check_now(const shell::AppHandle& app);
// The version of the kept update, for the menu's label. Any thread.
[[nodiscard]] std::optional<std::string> pending_version(const shell::AppHandle& app);
// Installs the kept update and restarts; the writing and the restart run off the calling thread. While
// a dictation is still transcribed or written in the background, or a recording waits for « Réessayer »,
// the update stays kept and its notice comes back once they are done.
void install(const shell::AppHandle& app);

}  // namespace tavorin::update
