/*
 * Checks, each time in a child process, that a panic reaches the installed hook and that the
 * process then exits with code 101, whether it starts from a direct call or from an exception that
 * escapes a thread.
 */
#include "shell/panic.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using namespace tavorin;

TEST(PanicDeathTest, HooksRunInOrderThenTheProgramEnds) {
    EXPECT_EXIT(
        {
            shell::PanicHook previous = shell::panic_hook();
            shell::set_panic_hook([previous](const shell::PanicInfo& info) {
                // Printed before previous runs, so the expected output, which has this line first,
                // also proves the order of the hooks.
                std::fprintf(stderr, "first:%s\n", info.message.c_str());
                previous(info);
            });
            shell::panic("lock holder crashed");
        },
        testing::ExitedWithCode(101),
        "first:lock holder crashed\npanic: lock holder crashed at .*panic_test.cpp");
}

TEST(PanicDeathTest, UncaughtExceptionReachesTheHook) {
    EXPECT_EXIT(
        {
            shell::set_panic_hook([](const shell::PanicInfo& info) {
                std::fprintf(stderr, "hook:%s\n", info.message.c_str());
            });
            std::thread([] { throw std::runtime_error("boom"); }).join();
        },
        testing::ExitedWithCode(101), "hook:uncaught exception: boom");
}
