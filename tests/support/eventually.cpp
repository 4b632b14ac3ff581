/*
 * Waits by polling on the calling thread against a steady clock, which changes of the system time
 * don't affect.
 */
#include "support/eventually.h"

#include <thread>

namespace tavorin::test {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Tested before the deadline, so even a zero limit allows one try.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace tavorin::test
