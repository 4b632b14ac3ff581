#pragma once
// The pointer watch: the widget never becomes active, so its page learns where the mouse is from the
// agent, in its own logical pixels, only while the mouse is over it and only when it moved.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>

#include "shell/app.h"

namespace tavorin::widget {

// The payload of the event "pointer" while the mouse is over the widget; null when it has just left.
struct PointerPos {
    double x = 0;
    double y = 0;
    bool operator==(const PointerPos&) const = default;
};

// What one pass reads of the widget window, all in physical pixels.
struct PointerSample {
    shell::Point cursor;  // on the screen
    shell::Point origin;  // the client area's top-left corner on the screen
    shell::Size size;     // the client area
    double scale = 1;     // physical pixels per logical pixel
};

// The cursor is over the client area: its left and top edges belong to it, the right and bottom ones
// do not.
[[nodiscard]] bool over_window(const PointerSample& sample);

// One event to send: a position, or none when the mouse has left.
struct PointerEvent {
    std::optional<PointerPos> position;
    bool operator==(const PointerEvent&) const = default;
};

// The last position sent, from one pass to the next.
class PointerTracker {
  public:
    // The event this sample calls for, if any.
    [[nodiscard]] std::optional<PointerEvent> pass(const PointerSample& sample);

  private:
    std::optional<PointerPos> last_;
};

struct PointerTiming {
    std::chrono::milliseconds period{100};
    // While the pointer rests outside the widget a pass waits for the display's news of a move or a
    // crossing, this long at most: also how late the watch sees that the loop has ended.
    std::chrono::milliseconds rest_check{1000};
};

// A pass's reading: the loop has ended (the watch stops), or a sample, or nothing this time (no widget
// window, a failed query).
struct LoopEnded {};
using PointerRead = std::expected<std::optional<PointerSample>, LoopEnded>;

// The watch's loop: each reading, as `read` returns it once its pass is done, until the loop has ended.
void run_pointer_watch(const std::function<PointerRead()>& read,
                       const std::function<void(const PointerEvent&)>& send);

// One pass, on the watch's own thread: the widget window's client area as the UI thread last left it
// and the pointer read on the watch's own connection to the display. A resting mouse so costs the UI
// thread nothing; it is woken only for an event to send. `last` is the previous pass's sample: while
// the pointer was outside the window, the window has not changed and the reader saw nothing that could
// bring the pointer in, the pointer is known to be where it was and the display is not asked.
PointerRead read_widget(const shell::AppHandle& app, shell::CursorReader& cursor,
                        std::optional<PointerSample>& last);

// The payload text: {"x":..,"y":..} or null.
std::string pointer_payload(const PointerEvent& event);

// watch_pointer with its timing (declared in widget.h with the defaults). Any thread.
void watch_pointer(shell::AppHandle app, PointerTiming timing);

}  // namespace tavorin::widget
