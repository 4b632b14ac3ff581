#pragma once
// The dictation microphone in the agent: its buttons start and end the dictation.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/agent/locked.h"
#include "shell/app.h"
#include "speechmike/buttons.h"

namespace tavorin::speechmike {

// What the buttons use of the dictation flow: the agent's own, or a scripted one in tests.
struct Flow {
    std::function<bool(const shell::AppHandle&)> recording;
    std::function<void(const shell::AppHandle&)> toggle;
};

// The phase is Recording, or else the widget's inline dictation is recording. Any thread.
[[nodiscard]] bool recording(const shell::AppHandle& app);
// `recording` and `flow::toggle_dictation`.
Flow agent_flow();

}  // namespace tavorin::speechmike

namespace tavorin {

struct SpeechMike {
    SpeechMike() = default;
    SpeechMike(const SpeechMike&) = delete;
    SpeechMike& operator=(const SpeechMike&) = delete;
    ~SpeechMike();

    Locked<speechmike::PressTracker> tracker;
    Locked<std::optional<std::string>> device_name;
    // Read on the device thread too: replaced only before `start`.
    speechmike::Flow flow = speechmike::agent_flow();
    // The watcher, kept for the whole run; dropping the state stops and joins it.
    std::jthread device;
};

}  // namespace tavorin

namespace tavorin::speechmike {

// Starts the device thread; a second call does nothing.
void start(const shell::AppHandle& app);

// The events the device thread calls. Each button input, and the reset of a connection change, is
// posted to the UI thread in the order of the reports, so an unplug's release is handled before the
// reset. They hold the application weakly: a device thread never keeps a finished application alive.
std::shared_ptr<SpeechMikeEvents> events(const shell::AppHandle& app);

// The connected product name, or none. Any thread.
[[nodiscard]] std::optional<std::string> device_name(const shell::AppHandle& app);

// UI thread: the record button's new state at the instant the device thread read it.
void on_button(const shell::AppHandle& app, bool pressed, Instant at);

// One input against a tracker with a given flow: `on_button` and the connection reset are this with
// the agent's state. The flow is called only after the tracker's lock is released. Any thread.
void handle_input(const shell::AppHandle& app, Locked<PressTracker>& tracker, const Flow& flow,
                  const ButtonInput& input);

}  // namespace tavorin::speechmike
