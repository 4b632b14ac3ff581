#pragma once
// The set-up window and its checklist: an account, a microphone, the browser extension and start at
// log-on, each with the button that fixes it, and the welcome shown once at the first start.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/agent/payloads.h"
#include "core/storage/config.h"
#include "shell/app.h"

namespace tavorin::main::setup {

// What the checklist reads, each probe asked afresh at every status.
struct Probes {
    std::function<config::AgentConfig()> config;
    std::function<bool()> microphone_allowed;
    // The default input device's name ("" when it cannot be read); none without a microphone.
    std::function<std::optional<std::string>()> microphone;
    std::function<bool()> extension_linked;
    std::function<bool()> autostart_enabled;
    std::function<bool()> autostart_available = [] { return true; };
};

// The four rows: account, microphone, extension, autostart. Never fails.
std::vector<SetupCheck> status(const Probes& probes);
// The probes of this computer. UI thread (it copies the start-at-log-on service); the probes
// themselves may then run on any thread.
Probes probes(const shell::App& app);

// What the rows' buttons do.
struct Actions {
    std::function<void()> sign_in;
    std::function<void()> open_microphone_settings;
    std::function<void()> open_extension_store;
    std::function<bool()> autostart_enabled;
    std::function<void()> autostart_toggle;
    std::function<bool()> autostart_available = [] { return true; };
};

// The row's action; ids are compared exactly and an unknown one does nothing. Start at log-on is
// only ever switched on here.
void action(const Actions& actions, const std::string& id);
// UI thread.
void action(shell::App& app, const std::string& id);

// Shows the set-up window, creating it when needed (500 × 620, centred, focused). UI thread.
void open_window(shell::App& app);
// Closes it as its title bar's button would; nothing without one. UI thread.
void close(shell::App& app);

struct WelcomeTiming {
    std::chrono::milliseconds delay{800};
};

// At a start whose "welcome" of state.json is missing or false: stores true, then has `open` run on a
// task of its own after the delay, and returns true. Otherwise false: also for a value or a file that
// cannot be read, and when no task could take it (then "welcome" is false again).
bool show_welcome_once(std::function<void()> open, const WelcomeTiming& timing = {});
// The set-up window as the welcome, posted to the UI thread.
bool show_welcome_once(const shell::AppHandle& app);

}  // namespace tavorin::main::setup
