#include "app/agent/platform.h"

#include <gtest/gtest.h>

#include "desktop/support/fake_backend.h"

using namespace tavorin;
using namespace std::chrono_literals;

// A first use that fails (no descriptor left during a flood, the display restarting) must not leave the
// agent without its desktop until restart: the next call after the back-off makes it again.
TEST(PlatformBackend, AFailedMakingIsTriedAgainAfterTheBackOffThenKept) {
    test::FakeClock clock;
    test::FakeClock backend_clock;
    int calls = 0;
    platform::BackendSlot slot(
        [&]() -> std::unique_ptr<desktop::Backend> {
            ++calls;
            if (calls == 1) {
                return nullptr;
            }
            return std::make_unique<test::FakeBackend>(backend_clock);
        },
        500ms, clock);

    EXPECT_EQ(slot.get(), nullptr);
    clock.sleep_for(499ms);
    EXPECT_EQ(slot.get(), nullptr) << "within the back-off";
    EXPECT_EQ(calls, 1);

    clock.sleep_for(1ms);
    desktop::Backend* made = slot.get();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(calls, 2);
    clock.sleep_for(10s);
    EXPECT_EQ(slot.get(), made) << "a backend once made is the process's for good";
    EXPECT_EQ(calls, 2);
}
