#pragma once
// The pauses of the running recording: the one in progress and the total of those already ended.
#include <chrono>
#include <optional>

namespace tavorin {

struct PauseRecord {
    std::optional<std::chrono::steady_clock::time_point> pause_start;  // the pause in progress
    std::chrono::steady_clock::duration paused_total{};                // the pauses already ended

    bool paused() const { return pause_start.has_value(); }

    // Time recorded since the recording began at `since`, pauses excluded; never negative, also when
    // the clock reading is older than `since` or than the pause's start.
    std::chrono::steady_clock::duration elapsed_since(std::chrono::steady_clock::time_point since,
                                                      std::chrono::steady_clock::time_point now) const;

    bool operator==(const PauseRecord&) const = default;
};

}  // namespace tavorin
