#include "app/pointer_watch.h"

#include <cmath>
#include <thread>

#include "app/payloads.h"
#include "app/widget.h"
#include "core/tasks.h"

namespace tavorin::widget {

std::optional<PointerEvent> PointerTracker::pass(const PointerSample& sample) {
    double dx = sample.cursor.x - sample.origin.x;
    double dy = sample.cursor.y - sample.origin.y;
    // The left and top edges belong to the window, the right and bottom ones do not.
    bool inside = dx >= 0 && dx < sample.size.width && dy >= 0 && dy < sample.size.height;
    if (!inside) {
        if (!last_) {
            return std::nullopt;
        }
        last_.reset();
        return PointerEvent{};
    }
    // Whole logical pixels, halves away from zero: sub-pixel jitter sends nothing.
    PointerPos position{std::round(dx / sample.scale), std::round(dy / sample.scale)};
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
        PointerRead sample = read();
        if (!sample) {
            return;
        }
        if (!*sample) {
            continue;
        }
        if (auto event = tracker.pass(**sample)) {
            send(*event);
        }
    }
}

PointerRead read_widget(const shell::AppHandle& app, shell::CursorReader& cursor) {
    if (!app.running()) {
        return std::unexpected(LoopEnded{});
    }
    std::optional<shell::WindowGeometry> widget = app.window_geometry("widget");
    if (!widget) {
        return std::nullopt;
    }
    std::optional<shell::Point> position = cursor.position();
    if (!position) {
        return std::nullopt;
    }
    return PointerSample{*position, widget->origin, widget->size, widget->scale};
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
    // For the life of the loop: the watch stops with it.
    (void)tasks::spawn([app = std::move(app), timing] {
        shell::CursorReader cursor;
        run_pointer_watch(
            [&] {
                // The pause opens every pass: the period is the time between two passes.
                std::this_thread::sleep_for(timing.period);
                return read_widget(app, cursor);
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
