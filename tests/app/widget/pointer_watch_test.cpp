/*
 * Checks how readings of the mouse become events for the page, using made-up samples instead of a
 * real pointer. The tracker turns a screen position into whole page coordinates and gives an event
 * only when the result changes. The watch loop is run on a scripted reader until that reports the
 * end of the UI loop, and the payload test covers the text an event becomes.
 */
#include "app/widget/pointer_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace tavorin;
using widget::PointerEvent;
using widget::PointerPos;
using widget::PointerSample;

namespace {

// A 300 × 100 client area at (1000, 700) on the screen, scale 1 unless given.
PointerSample at(double x, double y, double scale = 1) {
    return {.cursor = {x, y}, .origin = {1000, 700}, .size = {300, 100}, .scale = scale};
}

PointerEvent moved(double x, double y) {
    return PointerEvent{PointerPos{x, y}};
}
// An event that holds no position: the mouse has left. It is itself sent, unlike the empty
// optional in a step, which means that nothing is sent.
const PointerEvent kLeft{};

}  // namespace

TEST(PointerWatch, EdgesRoundingAndWhatIsSent) {
    struct Step {
        PointerSample sample;
        std::optional<PointerEvent> sent;
    };
    struct Case {
        std::string_view name;
        std::vector<Step> steps;
    };
    // Positions are taken from the origin, divided by the scale and then rounded: 1016 at scale
    // 1.5 is 16 / 1.5 = 10.67, sent as 11, and 1005 at scale 2 is 2.5, sent as 3. Jitter is judged
    // after rounding, so 10.2 and 10.4 are both 10 and the second is not sent.
    const Case cases[] = {
        {"left and top edges are inside",
         {{at(1000, 700), moved(0, 0)}, {at(1000, 799), moved(0, 99)}, {at(1299, 700), moved(299, 0)}}},
        {"the pixel at the width or the height is outside", {{at(1300, 750), {}}, {at(1100, 800), {}}}},
        {"left of or above the origin is outside", {{at(999.5, 750), {}}, {at(1100, 699.9), {}}}},
        {"a resting mouse is sent once",
         {{at(1010, 720), moved(10, 20)}, {at(1010, 720), {}}, {at(1010, 720), {}}}},
        {"sub-pixel jitter is no move", {{at(1010.2, 720), moved(10, 20)}, {at(1010.4, 719.8), {}}}},
        {"leaving sends one null, then nothing",
         {{at(1010, 720), moved(10, 20)},
          {at(1400, 720), kLeft},
          {at(1500, 720), {}},
          {at(1010, 720), moved(10, 20)}}},
        {"scale 1.5: 15 and 30 physical pixels give 10 and 20", {{at(1015, 730, 1.5), moved(10, 20)}}},
        {"scale 1.5: 16 physical pixels give 10.67, sent as 11", {{at(1016, 730, 1.5), moved(11, 20)}}},
        {"halves round away from zero", {{at(1005, 701, 2), moved(3, 1)}, {at(1001, 703, 2), moved(1, 2)}}},
        {"a move of only one coordinate is sent",
         {{at(1010, 720), moved(10, 20)}, {at(1010, 721), moved(10, 21)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tracker for each case, since it remembers the last position from step to step.
        widget::PointerTracker tracker;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(tracker.pass(c.steps[i].sample), c.steps[i].sent);
        }
    }
}

TEST(PointerWatch, FailedPassesKeepTheLastPositionAndTheWatchEndsWithTheLoop) {
    // Passes with no reading (no widget window, a failed query, no answer in time) send nothing and
    // leave the last position as it was: the same position afterwards is not sent again.
    std::vector<widget::PointerRead> script = {
        std::optional<PointerSample>(at(1010, 720)), std::optional<PointerSample>(),
        std::optional<PointerSample>(at(1010, 720)), std::optional<PointerSample>(),
        std::optional<PointerSample>(at(1011, 720)), std::unexpected(widget::LoopEnded{}),
        std::optional<PointerSample>(at(1200, 720)),
    };
    std::size_t reads = 0;
    std::vector<PointerEvent> sent;
    widget::run_pointer_watch([&] { return script.at(reads++); },
                              [&](const PointerEvent& event) { sent.push_back(event); });
    // Five readings and the end of the loop make six. The seventh entry would have sent (200, 20)
    // if the watch had read on.
    EXPECT_EQ(reads, 6u) << "no pass after the loop ended";
    EXPECT_EQ(sent, (std::vector<PointerEvent>{moved(10, 20), moved(11, 20)}));
}

TEST(PointerWatch, PayloadIsThePositionOrNull) {
    EXPECT_EQ(widget::pointer_payload(moved(10, 20)), R"({"x":10.0,"y":20.0})");
    // The payload does not check bounds: a negative coordinate is written as it is.
    EXPECT_EQ(widget::pointer_payload(moved(-3, 0)), R"({"x":-3.0,"y":0.0})");
    EXPECT_EQ(widget::pointer_payload(kLeft), "null");
}
