/*
 * Drives handle_input with presses, releases and resets at chosen times and checks what they do to
 * a dictation. Each case starts a scripted flow in a given state and feeds its steps through one
 * tracker, which carries the held press or latch from one input to the next. The flow's recording
 * and toggle callbacks read and change that same state, so a toggle made by one step decides what
 * the next step sees. At the end the logged lines, the number of toggles and the final state are
 * compared with the case.
 */
#include "app/microphone/speechmike.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

using namespace tavorin;
using namespace tavorin::speechmike;
using namespace std::chrono_literals;

namespace {

// Step times are offsets added to this fixed instant, so a 299 ms hold is exactly 299 ms and no
// case has to sleep.
const Instant t0 = Instant{} + 1h;

// The flow as its toggle leaves it: from idle it starts a recording, a recording it stops, and a busy
// agent (transcribing, say) it leaves as it is.
struct ScriptedFlow {
    enum class State { Idle, Recording, Busy };
    State state = State::Idle;
    int toggles = 0;

    // Both callbacks capture this, so the ScriptedFlow must outlive the Flow it returns and must
    // not be moved or copied in between.
    Flow flow() {
        return {.recording = [this](const shell::AppHandle&) { return state == State::Recording; },
                .toggle =
                    [this](const shell::AppHandle&) {
                        // Counted before the state is looked at, so a toggle that a busy flow
                        // ignores still shows up in the count.
                        ++toggles;
                        if (state == State::Idle) {
                            state = State::Recording;
                        } else if (state == State::Recording) {
                            state = State::Idle;
                        }
                    }};
    }
};

// The messages this module logged, in order.
std::vector<std::string> speechmike_lines(const test::LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& line : capture.lines()) {
        if (line.find("[tavorin_agent::speechmike][INFO] ") != std::string::npos) {
            // The marker "][INFO] " is 8 characters long, so what remains is the bare message,
            // comparable with the constants below.
            out.push_back(line.substr(line.find("][INFO] ") + 8));
        }
    }
    return out;
}

constexpr const char* kStarts = "speechmike: record pressed, dictation starts";
constexpr const char* kLatched = "speechmike: short click, dictation latched";
constexpr const char* kEnds = "speechmike: record released, the take ends";

}  // namespace

TEST(MicrophoneButtons, PushToTalkWithTheShortClickLatch) {
    using K = ButtonInput::Kind;
    using S = ScriptedFlow::State;
    struct Step {
        K kind;
        std::chrono::milliseconds at;
        // Written into the flow just before the input is handled; nullopt keeps the state the
        // previous steps left.
        std::optional<S> before = std::nullopt;  // the agent changed by other means before this input
    };
    struct Case {
        std::string_view name;
        S initial;
        std::vector<Step> steps;
        std::vector<std::string> lines;
        int toggles;
        S final;
    };
    // The 299 ms and 300 ms rows pin the limit: a hold strictly shorter than 300 ms latches, one
    // of exactly 300 ms ends the take. In the latch row, the release at 120 ms leaves the
    // recording running, the press at 2000 ms neither logs nor toggles, and the release at 2050 ms
    // makes the second toggle although it was held for just 50 ms.
    const std::vector<Case> cases = {
        {"a 1 s hold starts at the press and ends at the release",
         S::Idle,
         {{K::Press, 0ms}, {K::Release, 1000ms}},
         {kStarts, kEnds},
         2,
         S::Idle},
        {"a 120 ms click latches; a second press changes nothing and its short release ends",
         S::Idle,
         {{K::Press, 0ms}, {K::Release, 120ms}, {K::Press, 2000ms}, {K::Release, 2050ms}},
         {kStarts, kLatched, kEnds},
         2,
         S::Idle},
        {"299 ms latches",
         S::Idle,
         {{K::Press, 0ms}, {K::Release, 299ms}},
         {kStarts, kLatched},
         1,
         S::Recording},
        {"300 ms ends the take",
         S::Idle,
         {{K::Press, 0ms}, {K::Release, 300ms}},
         {kStarts, kEnds},
         2,
         S::Idle},
        {"a press while recording waits for its release, however short",
         S::Recording,
         {{K::Press, 0ms}, {K::Release, 80ms}},
         {kEnds},
         1,
         S::Idle},
        {"a press while busy calls the toggle but latches nothing",
         S::Busy,
         {{K::Press, 0ms}, {K::Release, 120ms}},
         {kStarts},
         1,
         S::Busy},
        {"after a busy press the next press starts a dictation",
         S::Busy,
         {{K::Press, 0ms}, {K::Release, 120ms}, {K::Press, 1000ms, S::Idle}, {K::Release, 2000ms}},
         {kStarts, kStarts, kEnds},
         3,
         S::Idle},
        {"a busy press does not keep a recording started meanwhile running at its short release",
         S::Busy,
         {{K::Press, 0ms}, {K::Release, 100ms, S::Recording}},
         {kStarts, kEnds},
         2,
         S::Idle},
        {"a reset during a hold leaves the release nothing to end",
         S::Idle,
         {{K::Press, 0ms}, {K::Reset, 10ms}, {K::Release, 1000ms}},
         {kStarts},
         1,
         S::Recording},
        {"a second press while one is held is ignored",
         S::Idle,
         {{K::Press, 0ms}, {K::Press, 50ms}, {K::Release, 1000ms}},
         {kStarts, kEnds},
         2,
         S::Idle},
        {"a release without a press", S::Recording, {{K::Release, 0ms}}, {}, 0, S::Recording},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture capture;
        ScriptedFlow scripted{.state = c.initial};
        Flow flow = scripted.flow();
        // A fresh tracker with its default timing for each case, so no held press or latch carries
        // over and the limit tested is the default one.
        Locked<PressTracker> tracker;
        for (const Step& step : c.steps) {
            if (step.before) {
                scripted.state = *step.before;
            }
            handle_input(shell::AppHandle{}, tracker, flow, {step.kind, t0 + step.at});
        }
        EXPECT_EQ(speechmike_lines(capture), c.lines);
        // The state alone would miss a toggle without effect: the busy row stays Busy, yet expects
        // one toggle.
        EXPECT_EQ(scripted.toggles, c.toggles);
        EXPECT_EQ(scripted.state, c.final);
    }
}
