// The live take from the stop to the inserted text, for a 60 s take, in a real shell application with
// the fake service and real-time server, pasted into the GTK test application; and the verified paste
// alone through the insertion route. The service's own time is taken out. The take runs with its record's
// writes to the folder of unfinished work, and with them skipped, for the cost of the record. Run it inside
// the desktop fixture: tests/fixtures/desktop-session build/release/bin/live_take_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <fstream>

#include "app/agent/agent.h"
#include "app/dictation/flow.h"
#include "app/dictation/flow_insert.h"
#include "app/live/live.h"
#include "app/main/start.h"
#include "app/owner/gate.h"
#include "core/base/wav.h"
#include "core/storage/config.h"
#include "core/storage/ledger.h"
#include "desktop/support/test_app.h"
#include "peers/fake_realtime.h"
#include "peers/fake_realtime_token.h"
#include "peers/fake_service.h"
#include "shell/app.h"
#include "shell/support/test_assets.h"

using namespace tavorin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTakes = 5;

// The fixed waits of that road: the last final is looked for every 50 ms, and the paste holds Ctrl
// 20 ms and waits 250 ms after the target's read before it restores the user's clipboard.
constexpr auto kFinalPoll = 50ms;
constexpr auto kKeyGap = paste::Timing{}.key_gap;
constexpr auto kRestoreDelay = paste::InsertOptions{}.restore_delay_local;

struct World {
    test::FakeService service;
    test::FakeRealtime realtime;
    test::TestAssets assets;
    std::unique_ptr<test::TestApp> editor;
    test::XSession x;
    std::unique_ptr<shell::App> app;
    shell::AppHandle handle;
    std::atomic<std::int64_t> service_ns{0};  // spent inside the fake service's formatting
    std::string error;

    World() {
        config::AgentConfig settings;
        settings.api_base_url = service.base_url();
        (void)config::save_sign_in(*config::path(), settings, std::string(test::FakeService::token),
                                   "dr@test.ch");
        test::serve_realtime_token(service, {.ws_url = realtime.url()});
        service.on("formatRadiologyTake", [this](const test::RecordedRequest& request) {
            auto started = Clock::now();
            auto reply = test::FakeReply::json({{"text", request.json().value("take", "")}});
            service_ns +=
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
            return reply;
        });
        auto script = test::RealtimeStep::ready();
        for (int i = 0; i < kTakes + 2; ++i) {
            script.push_back(test::RealtimeStep::await_text("activityEnd"));
            script.push_back(
                test::RealtimeStep::send(R"({"serverContent":{"inputTranscription":{"text":"Le foie est )"
                                         R"(de taille normale, sans lésion focale."}}})"));
        }
        realtime.set_script(script);

        // 60 s of speech-like audio, captured in about a second.
        std::vector<float> samples(60 * 16000);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] = 0.3f * static_cast<float>(std::sin(static_cast<double>(i) * 0.07));
        }
        auto wav = std::filesystem::path(std::getenv("HOME")) / "take-60s.wav";
        std::ofstream(wav, std::ios::binary) << wav::encode(samples, 16000);
        setenv("TAVORIN_AGENT_TEST_AUDIO", wav.c_str(), 1);
        live::Timing timing;
        timing.capture.timing = {.tick = 4ms, .start_wait = 5s, .finish_wait = 5s, .test_feed = 1ms};
        live::default_timing.set(timing);
        flow::insert_timing.set({.done_shown = 20ms, .turn_wait = 60s});

        shell::Builder builder;
        main::manage_states(builder, std::nullopt);
        auto built = builder.build(test::test_context(assets, {}, "ch.tavorin.bench.live"), {"bench"});
        if (!built) {
            error = "no shell application: " + built.error();
            return;
        }
        app = std::move(std::get<shell::Started>(*built).app);
        handle = app->handle();
        auto out = std::filesystem::path(std::getenv("HOME")) / "dossier.txt";
        editor = std::make_unique<test::TestApp>(std::vector<std::string>{"--out", out.string()});
        if (!editor->started()) {
            error = "test application did not start";
            return;
        }
        x.focus(editor->window());
        pump_for(1s);
    }

    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
        return app->run_until(done, limit);
    }
    void pump_for(std::chrono::milliseconds duration) {
        (void)app->run_until([] { return false; }, duration);
    }
    AgentPhase::Kind phase() { return flow::phase(handle).kind; }
};

World& world() {
    static World w;
    return w;
}

// The folder of unfinished work as the agent has it (0), or a file in its place, so that every write of
// the take's record fails at once and the road runs as it would without them (1).
void use_ledger(bool writes) {
    std::optional<std::filesystem::path> dir = ledger::default_dir();
    if (!dir) {
        return;
    }
    std::filesystem::remove_all(*dir);
    if (!writes) {
        std::filesystem::create_directories(dir->parent_path());
        std::ofstream(*dir) << "no folder";
    }
}

void BM_StopToInsertedLiveTake60s(benchmark::State& state) {
    World& w = world();
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    const bool record_writes = state.range(0) == 0;
    use_ledger(record_writes);
    state.SetLabel(record_writes ? "with the record's writes" : "record's writes skipped");
    for (auto _ : state) {
        if (!live::start_take(w.handle)) {
            state.SkipWithError("take did not start");
            return;
        }
        // The whole minute is captured and streamed before the stop.
        w.pump_for(1500ms);
        w.service_ns = 0;
        auto stop = Clock::now();
        live::end_take(w.handle, stop - 60s);
        bool inserted = w.pump_until([&] { return w.phase() == AgentPhase::Kind::Done; });
        auto took = Clock::now() - stop - std::chrono::nanoseconds(w.service_ns.load());
        if (!inserted) {
            state.SkipWithError("the take was not inserted and verified");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        w.pump_until([&] { return w.phase() == AgentPhase::Kind::Idle; });
    }
    state.counters["fixed_waits_ms"] =
        std::chrono::duration<double, std::milli>(kFinalPoll + kKeyGap + kRestoreDelay).count();
    use_ledger(true);
}

void BM_VerifiedPasteThroughTheRoute(benchmark::State& state) {
    World& w = world();
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    auto payload = flow::transcript_payload(w.handle, " Conclusion : examen normal.");
    // The field in front is the destination, as a stop would fix it.
    const WorkOwner owner = gate::at_press(w.handle);
    for (auto _ : state) {
        auto attempt = flow::insert_text(w.handle, owner, payload);
        if (attempt.outcome != InsertionOutcome::InsertedVerified) {
            state.SkipWithError("paste not verified");
            return;
        }
    }
    state.counters["fixed_waits_ms"] =
        std::chrono::duration<double, std::milli>(kKeyGap + kRestoreDelay).count();
}

}  // namespace

BENCHMARK(BM_StopToInsertedLiveTake60s)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kTakes)
    ->UseManualTime();
BENCHMARK(BM_VerifiedPasteThroughTheRoute)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
