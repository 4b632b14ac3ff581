#include "app/pointer_watch.h"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>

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

// What the UI thread's passes and the watch thread share.
struct UiPasses::Shared {
    std::mutex mutex;
    std::condition_variable answered;
    std::deque<std::optional<PointerSample>> readings;
    bool armed = false;  // a pass is waiting for its time; the UI thread's alone
};

namespace {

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

// On the UI thread: the next pass a period from now, unless one is armed already.
void arm(shell::App& ui, const std::shared_ptr<UiPasses::Shared>& shared, std::chrono::milliseconds period) {
    if (shared->armed) {
        return;
    }
    auto posted = ui.handle().post_after(period, [shared, period](shell::App& ui) {
        shared->armed = false;
        std::optional<PointerSample> sample = read_widget(ui);
        {
            std::lock_guard lock(shared->mutex);
            shared->readings.push_back(sample);
        }
        shared->answered.notify_all();
        // After the reading: the period is the pause between two passes, the queries' time comes on top.
        arm(ui, shared, period);
    });
    shared->armed = posted.has_value();
}

}  // namespace

UiPasses::UiPasses(shell::AppHandle app, PointerTiming timing)
    : app_(std::move(app)), timing_(timing), shared_(std::make_shared<Shared>()) {
    (void)app_.post([shared = shared_, period = timing_.period](shell::App& ui) { arm(ui, shared, period); });
}

PointerRead UiPasses::next() {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->answered.wait_for(lock, timing_.period + timing_.answer_limit,
                                    [&] { return !shared_->readings.empty(); })) {
        lock.unlock();
        // No reading in time: a busy UI thread, whose armed pass still comes, or an ended loop, which
        // takes no closure any more. Arming again where none is armed keeps the passes going either way.
        auto posted = app_.post(
            [shared = shared_, period = timing_.period](shell::App& ui) { arm(ui, shared, period); });
        if (!posted) {
            return std::unexpected(LoopEnded{});
        }
        return std::optional<PointerSample>();
    }
    std::optional<PointerSample> reading = shared_->readings.front();
    shared_->readings.pop_front();
    return reading;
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
        UiPasses passes(app, timing);
        run_pointer_watch([&passes] { return passes.next(); },
                          [&app](const PointerEvent& event) {
                              app.emit_to("widget", "pointer", shell::RawJson{pointer_payload(event)});
                          });
    });
}

void watch_pointer(shell::AppHandle app) {
    watch_pointer(std::move(app), PointerTiming{});
}

}  // namespace tavorin::widget
