/*
 * Checks how button presses and releases become dictation actions, with hand-set times so that no
 * test sleeps. PressTracker is tried alone first, then through apply, which combines a tracker,
 * one input and the recording flag into an action. The last test runs the whole path: callbacks on
 * OrderedButtonEvents post inputs to a queue, and apply later works through that queue in order.
 */
#include "speechmike/buttons.h"

#include <gtest/gtest.h>

#include <deque>

#include "fake_hid.h"

using namespace tavorin::speechmike;
using namespace std::chrono_literals;

namespace {

// An hour past the clock's zero, so that the case releasing 50ms before the press still has a
// positive time.
const Instant t0 = Instant{} + 1h;

}  // namespace

TEST(PressTracker, ReleaseKinds) {
    struct Case {
        std::string_view name;
        bool press;
        bool recording_at_press;
        // Offset from the press at t0; negative when the release carries an earlier time than the
        // press.
        std::chrono::milliseconds release_after;
        ReleaseKind expected;
    } cases[] = {
        {"short click starts a latch", true, false, 120ms, ReleaseKind::ShortClick},
        {"just under the limit", true, false, 299ms, ReleaseKind::ShortClick},
        {"at the limit", true, false, 300ms, ReleaseKind::EndTake},
        {"long press", true, false, 1000ms, ReleaseKind::EndTake},
        {"press while recording never latches", true, true, 120ms, ReleaseKind::EndTake},
        {"release before the press counts as no time", true, false, -50ms, ReleaseKind::ShortClick},
        {"release without a press", false, false, 120ms, ReleaseKind::NoPress},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tracker per case, since a tracker carries a pending press over to the next call.
        PressTracker tracker;
        if (c.press) {
            EXPECT_TRUE(tracker.press(t0, c.recording_at_press));
        }
        // The limit itself is already too long: 299ms gives ShortClick, 300ms gives EndTake.
        EXPECT_EQ(tracker.release(t0 + c.release_after), c.expected);
        // The release leaves nothing behind.
        EXPECT_EQ(tracker.release(t0 + 2s), ReleaseKind::NoPress);
    }
}

TEST(PressTracker, ASecondPressKeepsTheFirstAndAResetForgetsIt) {
    PressTracker tracker;
    EXPECT_TRUE(tracker.press(t0, false));
    // The refused press must change neither the time nor the recording flag kept from the first:
    // 350ms from the first press is over the limit, while 350 - 250 = 100ms from the second would
    // be under it.
    EXPECT_FALSE(tracker.press(t0 + 250ms, true));
    EXPECT_EQ(tracker.release(t0 + 350ms), ReleaseKind::EndTake);  // measured from the first press

    EXPECT_TRUE(tracker.press(t0, false));
    tracker.reset();
    // Without the reset, 100ms would count as a ShortClick.
    EXPECT_EQ(tracker.release(t0 + 100ms), ReleaseKind::NoPress);

    // With the default limit of 300ms a release after 900ms would be EndTake, so ShortClick shows
    // that the given timing is used.
    PressTracker slow(ButtonTiming{.short_click = 1s});
    EXPECT_TRUE(slow.press(t0, false));
    EXPECT_EQ(slow.release(t0 + 900ms), ReleaseKind::ShortClick);
}

TEST(ButtonMapping, PressesAndReleasesAgainstTheRecordingState) {
    using K = ButtonInput::Kind;
    struct Step {
        K kind;
        std::chrono::milliseconds at;
        // Set by hand for each step and not derived from the action before it, so a case can say
        // that StartDictation did not lead to a recording.
        bool recording;
        ButtonAction expected;
    };
    struct Case {
        std::string_view name;
        std::vector<Step> steps;
    } cases[] = {
        {"press and hold ends the take at the release",
         {{K::Press, 0ms, false, ButtonAction::StartDictation},
          {K::Release, 1000ms, true, ButtonAction::EndTake}}},
        {"short click latches, the next release ends",
         {{K::Press, 0ms, false, ButtonAction::StartDictation},
          {K::Release, 120ms, true, ButtonAction::Latched},
          {K::Press, 2000ms, true, ButtonAction::Nothing},
          {K::Release, 2050ms, true, ButtonAction::EndTake}}},
        {"dictation started elsewhere: a short press ends it",
         {{K::Press, 0ms, true, ButtonAction::Nothing}, {K::Release, 80ms, true, ButtonAction::EndTake}}},
        {"long release while not recording does nothing",
         {{K::Press, 0ms, false, ButtonAction::StartDictation},
          {K::Release, 400ms, false, ButtonAction::Nothing}}},
        {"busy agent: a short release still reports the latch",
         {{K::Press, 0ms, false, ButtonAction::StartDictation},
          {K::Release, 100ms, false, ButtonAction::Latched}}},
        {"a reset between press and release",
         {{K::Press, 0ms, false, ButtonAction::StartDictation},
          {K::Reset, 10ms, true, ButtonAction::Nothing},
          {K::Release, 500ms, true, ButtonAction::Nothing}}},
        {"a release without a press", {{K::Release, 0ms, true, ButtonAction::Nothing}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One tracker serves all steps of a case, because a release is judged by the press before
        // it.
        PressTracker tracker;
        for (const auto& step : c.steps) {
            EXPECT_EQ(apply(tracker, {step.kind, t0 + step.at}, step.recording), step.expected);
        }
    }
}

TEST(ButtonMapping, AnUnplugDuringAHeldPressStillEndsTheTake) {
    // The device thread posts its inputs; the flow's thread applies them later, in order.
    std::deque<ButtonInput> posted;
    std::vector<std::string> names;
    // The clock lambda reads this by reference, so moving it forward changes the time of later
    // inputs.
    Instant now = t0;
    OrderedButtonEvents events({
        .device_name =
            [&](std::optional<std::string_view> name) {
                names.push_back(name ? std::string(*name) : "none");
            },
        .post =
            [&](ButtonInput input) {
                posted.push_back(input);
                return true;
            },
        .recording = [] { return true; },
        .now = [&] { return now; },
    });

    events.connected("SpeechMike Premium");
    events.button(true);
    now += 5s;
    // What the session and the watcher do on an unplug: the release, then the disconnection.
    events.button(false);
    // The order matters: a reset ahead of the release would drop the pending press, and the
    // release would then give Nothing and leave the take running.
    events.connected(std::nullopt);
    EXPECT_EQ(names, (std::vector<std::string>{"SpeechMike Premium", "none"}));

    PressTracker tracker;
    std::vector<ButtonAction> actions;
    bool recording = false;
    for (const auto& input : posted) {
        actions.push_back(apply(tracker, input, recording));
        // Updated after apply, so the press sees false and starts the dictation, while the release
        // 5s later sees true and ends it.
        recording = recording || actions.back() == ButtonAction::StartDictation;
    }
    // The outer two Nothing entries come from the two connected calls, which post an input as
    // well.
    EXPECT_EQ(actions, (std::vector<ButtonAction>{ButtonAction::Nothing, ButtonAction::StartDictation,
                                                  ButtonAction::EndTake, ButtonAction::Nothing}));
}
