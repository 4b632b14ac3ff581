/*
 * Works out net recording time from monotonic clock readings, flooring each difference at zero.
 */
#include "app/dictation/pause_record.h"

namespace tavorin {
namespace {

using Duration = std::chrono::steady_clock::duration;

Duration since_or_zero(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point now) {
    return now > from ? now - from : Duration::zero();
}

}  // namespace

Duration PauseRecord::elapsed_since(std::chrono::steady_clock::time_point since,
                                    std::chrono::steady_clock::time_point now) const {
    Duration pauses = paused_total;
    if (pause_start) {
        pauses += since_or_zero(*pause_start, now);
    }
    Duration elapsed = since_or_zero(since, now);
    // Started 10 s ago with 3 s of pauses gives 7 s; pauses longer than the span give zero, not a
    // negative duration.
    return elapsed > pauses ? elapsed - pauses : Duration::zero();
}

}  // namespace tavorin
