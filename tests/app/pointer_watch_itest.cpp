// The pointer watch's passes on a real UI thread: the UI thread keeps the pace, one pass at a time,
// whether it was busy for a while or not, and the readings stop with the loop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/pointer_watch.h"
#include "app/support/agent_harness.h"
#include "core/tasks.h"
#include "support/temp_home.h"

using namespace tavorin;
using namespace std::chrono_literals;

extern "C" const char* __lsan_default_suppressions() {
    // The web view leaves font and script-engine caches behind.
    return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

namespace {

// Reads passes on a thread of its own, as the watch does, counting them.
struct Reader {
    std::atomic<int> samples{0};
    std::atomic<bool> ended{false};
    std::atomic<bool> stop{false};
    std::thread thread;

    Reader(shell::AppHandle app, widget::PointerTiming timing)
        : thread([this, app = std::move(app), timing] {
              widget::UiPasses passes(app, timing);
              while (!stop) {
                  widget::PointerRead read = passes.next();
                  if (!read) {
                      ended = true;
                      return;
                  }
                  samples += read->has_value() ? 1 : 0;
              }
          }) {}
    ~Reader() {
        stop = true;
        thread.join();
    }
};

}  // namespace

TEST(PointerPasses, OnePassAtATimeAfterABusySpellAndTheyEndWithTheLoop) {
    test::TempHome home;
    test::AgentHarness harness;
    ASSERT_TRUE(harness.started());
    // A short answer limit: while the UI thread is busy the watch gives up on passes again and again, and
    // each time asks for the passes to go on; none of that may start a second round of passes.
    Reader reader(harness.handle(), {.period = 50ms, .answer_limit = 10ms});
    ASSERT_TRUE(harness.run_until([&] { return reader.samples >= 2; }, 10s))
        << "passes read the widget window";

    ASSERT_TRUE(harness.handle().post([](shell::App&) { std::this_thread::sleep_for(600ms); }));
    harness.run_until([] { return false; }, 700ms);
    int before = reader.samples;
    harness.run_until([] { return false; }, 1000ms);
    int during = reader.samples - before;
    // One pass every 50 ms at most; a second round of passes would double that.
    EXPECT_LE(during, 22) << "passes in one second";
    EXPECT_GE(during, 2) << "the passes went on after the busy spell";

    ASSERT_TRUE(harness.handle().post([](shell::App& ui) { ui.exit(0); }));
    EXPECT_EQ(harness.app().run(), 0);
    for (int i = 0; i < 100 && !reader.ended; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(reader.ended) << "no reading is awaited once the loop has ended";
}
