/*
 * Supplies one process-wide clock on monotonic time, so changes to the wall clock do not disturb
 * measured intervals; sleeping blocks the calling thread.
 */
#include <thread>

#include "desktop/backend.h"

namespace tavorin::desktop {
namespace {

class SystemClock final : public Clock {
  public:
    Instant now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(Duration duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

}  // namespace tavorin::desktop
