/*
 * Polls the mouse from a thread of its own and tells the widget's page about changes. Each pass
 * turns the window geometry and cursor into a sample, the tracker reduces samples to events, and
 * each event is sent as JSON. The cursor reader, the previous sample and the tracker belong to
 * that thread, so they need no lock.
 */
#include "app/widget/pointer_watch.h"

#include <pthread.h>

#include <cmath>
#include <thread>

#include "app/agent/payloads.h"
#include "app/widget/widget.h"
#include "core/base/tasks.h"

namespace tavorin::widget {

bool over_window(const PointerSample& sample) {
    double dx = sample.cursor.x - sample.origin.x;
    double dy = sample.cursor.y - sample.origin.y;
    // With an origin at 100 and a width of 200, x = 100 and x = 299 are inside and x = 300 is
    // outside. An empty area contains no point.
    return dx >= 0 && dx < sample.size.width && dy >= 0 && dy < sample.size.height;
}

std::optional<PointerEvent> PointerTracker::pass(const PointerSample& sample) {
    if (!over_window(sample)) {
        if (!last_) {
            return std::nullopt;
        }
        // Cleared so that leaving is reported once, and so that coming back to the same pixel is
        // sent again.
        last_.reset();
        return PointerEvent{};
    }
    // Whole logical pixels, halves away from zero: sub-pixel jitter sends nothing.
    PointerPos position{std::round((sample.cursor.x - sample.origin.x) / sample.scale),
                        std::round((sample.cursor.y - sample.origin.y) / sample.scale)};
    // At scale 2, a cursor 51 physical pixels from the origin gives 25.5, rounded to 26; at 52 it
    // is still 26 and nothing is sent. An empty last_ equals no position, so the first one over
    // the widget goes out.
    if (last_ == position) {
        return std::nullopt;
    }
    last_ = position;
    return PointerEvent{position};
}

void run_pointer_watch(const std::function<PointerRead()>& read,
                       const std::function<void(const PointerEvent&)>& send) {
    PointerTracker tracker;
    for (;;) {
        // The loop has no pause of its own: read must set the pace, or it spins.
        PointerRead sample = read();
        if (!sample) {
            return;
        }
        if (!*sample) {
            // The tracker is not told of an empty reading, so a failed query does not count as the
            // mouse leaving.
            continue;
        }
        if (auto event = tracker.pass(**sample)) {
            send(*event);
        }
    }
}

namespace {

bool same_area(const PointerSample& sample, const shell::WindowGeometry& window) {
    return sample.origin.x == window.origin.x && sample.origin.y == window.origin.y &&
           sample.size.width == window.size.width && sample.size.height == window.size.height &&
           sample.scale == window.scale;
}

}  // namespace

PointerRead read_widget(const shell::AppHandle& app, shell::CursorReader& cursor,
                        std::optional<PointerSample>& last) {
    if (!app.running()) {
        return std::unexpected(LoopEnded{});
    }
    std::optional<shell::WindowGeometry> widget = app.window_geometry("widget");
    if (!widget) {
        // Forgetting the sample makes the next pass that finds the window ask for the position
        // again.
        last.reset();
        return std::nullopt;
    }
    // Asked every pass, so that it reports what happened since the previous one.
    bool may_have_entered = cursor.may_have_entered(widget->xid);
    // All four conditions are needed: a window that moved or changed size may now lie under a
    // mouse that never moved, so a changed area means asking again.
    if (!may_have_entered && last && !over_window(*last) && same_area(*last, *widget)) {
        return last;
    }
    std::optional<shell::Point> position = cursor.position();
    if (!position) {
        last.reset();
        return std::nullopt;
    }
    last = PointerSample{*position, widget->origin, widget->size, widget->scale};
    return last;
}

std::string pointer_payload(const PointerEvent& event) {
    if (!event.position) {
        return "null";
    }
    json::OrderedJson out;
    out["x"] = event.position->x;
    out["y"] = event.position->y;
    return payload_text(out);
}

void watch_pointer(shell::AppHandle app, PointerTiming timing) {
    // For the life of the loop: the watch stops with it. Runs on by itself.
    (void)tasks::spawn([app = std::move(app), timing] {
        // Linux allows 15 characters in a thread name; this one has 13.
        pthread_setname_np(pthread_self(), "pointer-watch");
        shell::CursorReader cursor;
        std::optional<PointerSample> last;
        run_pointer_watch(
            [&] {
                // The pause opens every pass: the period is the time between two passes.
                std::this_thread::sleep_for(timing.period);
                // A resting mouse away from the widget wakes nobody ten times a second.
                if (last && !over_window(*last)) {
                    // Comes on top of the period: with the default timing a resting pass waits up
                    // to 100 + 1000 ms. With no previous sample, only the period applies.
                    cursor.wait_for_news(timing.rest_check);
                }
                return read_widget(app, cursor, last);
            },
            [&app](const PointerEvent& event) {
                app.emit_to("widget", "pointer", shell::RawJson{pointer_payload(event)});
            });
    });
}

void watch_pointer(shell::AppHandle app) {
    watch_pointer(std::move(app), PointerTiming{});
}

}  // namespace tavorin::widget
