#pragma once
// The dictation microphone in the agent: its buttons start and end the dictation.
#include <mutex>
#include <optional>
#include <string>

#include "shell/app.h"
#include "speechmike/buttons.h"

namespace tavorin {

struct SpeechMike {
    std::mutex tracker_mutex;
    speechmike::PressTracker tracker;
    std::mutex name_mutex;
    std::optional<std::string> device_name;
};

}  // namespace tavorin

namespace tavorin::speechmike {

void start(const shell::AppHandle& app);

}  // namespace tavorin::speechmike
