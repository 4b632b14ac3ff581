#include "app/pointer_watch.h"

#include <cmath>
#include <condition_variable>
#include <mutex>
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

void run_pointer_watch(const PointerTiming& timing, const std::function<PointerRead()>& read,
                       const std::function<void(const PointerEvent&)>& send) {
    PointerTracker tracker;
    for (;;) {
        std::this_thread::sleep_for(timing.period);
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

namespace {

// Where the UI thread's answer to one pass goes.
struct Slot {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<std::optional<PointerSample>> answer;
};

std::optional<PointerSample> read_widget(shell::App& ui) {
    shell::Window* window = ui.window("widget");
    if (!window) {
        return std::nullopt;
    }
    // All four are asked even when one fails, as the window's state of this moment.
    std::optional<shell::Point> cursor = ui.cursor_position();
    std::optional<shell::Point> origin = window->client_origin();
    std::optional<shell::Size> size = window->inner_size();
    std::optional<double> scale = window->scale_factor();
    if (!cursor || !origin || !size || !scale || *scale <= 0) {
        return std::nullopt;
    }
    return PointerSample{*cursor, *origin, *size, *scale};
}

}  // namespace

PointerRead read_through_ui(const shell::AppHandle& app, std::chrono::milliseconds answer_limit) {
    auto slot = std::make_shared<Slot>();
    auto posted = app.post([slot](shell::App& ui) {
        std::optional<PointerSample> sample = read_widget(ui);
        {
            std::lock_guard lock(slot->mutex);
            slot->answer = sample;
        }
        slot->answered.notify_all();
    });
    if (!posted) {
        return std::unexpected(LoopEnded{});
    }
    std::unique_lock lock(slot->mutex);
    // Unanswered: the closure answers into its own slot whenever it runs, and the next pass asks anew,
    // which also tells whether the loop has ended meanwhile.
    if (!slot->answered.wait_for(lock, answer_limit, [&] { return slot->answer.has_value(); })) {
        return std::optional<PointerSample>();
    }
    return *slot->answer;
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
    // For the life of the loop: once posting fails the loop has ended and the watch stops with it.
    (void)tasks::spawn([app = std::move(app), timing] {
        run_pointer_watch(
            timing, [&] { return read_through_ui(app, timing.answer_limit); },
            [&app](const PointerEvent& event) {
                app.emit_to("widget", "pointer", shell::RawJson{pointer_payload(event)});
            });
    });
}

void watch_pointer(shell::AppHandle app) {
    watch_pointer(std::move(app), PointerTiming{});
}

}  // namespace tavorin::widget
