// One verified paste into a real GTK text view, from the call to the report. Run it inside the
// desktop fixture: tests/fixtures/desktop-session build/debug/bin/paste_bench
#include <benchmark/benchmark.h>

#include "desktop/linux/linux_backend.h"
#include "desktop/paste.h"
#include "desktop/support/test_app.h"
#include "support/write_keys.h"

using namespace tavorin;
using namespace std::chrono_literals;

namespace {

void paste_into_editor(benchmark::State& state, const paste::InsertOptions& options) {
    auto backend = desktop::make_linux_backend();
    if (!backend) {
        state.SkipWithError("no X display");
        return;
    }
    test::TestApp app({"--text", "Avant : "});
    test::XSession x;
    if (!app.started() || !x.display()) {
        state.SkipWithError("test application did not start");
        return;
    }
    x.focus(app.window());
    bool seen = test::eventually([&] {
        auto front = backend->front_process();
        return front && backend->focused_target(front->pid).kind == desktop::FocusedTarget::Kind::Text;
    });
    if (!seen) {
        state.SkipWithError("focused text view not seen by the accessibility reader");
        return;
    }
    for (auto _ : state) {
        paste::InsertReport report =
            paste::paste(test::write_key(), *backend, desktop::system_clock(), "Bonjour\r\nmonde", "<p>Bonjour</p>", options);
        if (!report.verified) {
            state.SkipWithError("paste not verified");
            return;
        }
    }
}

// The design's timings: the 0.25 s pause before the restore is most of it.
void BM_VerifiedPaste(benchmark::State& state) {
    paste_into_editor(state, {});
}

// Without the restore pause: the part that depends on our code and the target's reaction.
void BM_VerifiedPasteNoRestoreDelay(benchmark::State& state) {
    paste::InsertOptions options;
    options.restore_delay_local = 0ms;
    paste_into_editor(state, options);
}

}  // namespace

BENCHMARK(BM_VerifiedPaste)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_VerifiedPasteNoRestoreDelay)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
