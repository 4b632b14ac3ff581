/*
 * Pins the layout of a log line and checks that debug lines are dropped by default while warnings
 * pass.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

using namespace tavorin;

TEST(Log, LineFormat) {
    using namespace std::chrono;
    log::Record record{log::Level::Info, "tavorin_agent::setup", "setup window opened",
                       sys_days{2024y / 3 / 5} + 8h + 9min + 10s + 500ms};
    // Fractions of a second are not printed: 08:09:10.5 appears as 08:09:10.
    EXPECT_EQ(log::format_line(record),
              "[2024-03-05][08:09:10][tavorin_agent::setup][INFO] setup window opened");
}

TEST(Log, DebugIsDroppedByDefault) {
    test::LogCapture capture;
    log::debug("t", "hidden {}", 1);
    log::warn("t", "shown {}", 2);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.contains("[t][WARN] shown 2"));
}
