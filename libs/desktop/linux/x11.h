#pragma once
// Small owners and look-ups over Xlib shared by the backend, the clipboard thread and the tests.
#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavorin::x11 {

struct DisplayClose {
    void operator()(Display* display) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayClose>;

// Opens $DISPLAY; null when there is none.
DisplayPtr open_display();

Atom atom(Display* display, const char* name);

// The window the user works in: _NET_ACTIVE_WINDOW, else the input focus walked up to its top level.
[[nodiscard]] std::optional<Window> front_window(Display* display);
// The process of the client that created the window (X-Resource), else _NET_WM_PID.
[[nodiscard]] std::optional<std::uint32_t> window_pid(Display* display, Window window);
// The window's title in UTF-8: _NET_WM_NAME, else WM_NAME; empty when it has neither.
[[nodiscard]] std::string window_title(Display* display, Window window);
// The class part of WM_CLASS; empty when the window has none.
[[nodiscard]] std::string window_class(Display* display, Window window);
// Last component of /proc/PID/exe, lower-cased.
[[nodiscard]] std::optional<std::string> process_exe(std::uint32_t pid);

// One value of a selection target, in Xlib's memory form (format 32 items are longs).
struct TargetData {
    Atom target = None;
    Atom type = None;
    int format = 8;
    std::string bytes;
};

using Deadline = std::chrono::steady_clock::time_point;

// Runs the events of one connection until one is wanted or the deadline passes; every other event
// goes to `other` (which may be empty).
class EventPump {
  public:
    using Handler = void (*)(void* context, XEvent& event);
    EventPump(Display* display, Handler other = nullptr, void* context = nullptr)
        : display_(display), other_(other), context_(context) {}
    template <typename Want>
    [[nodiscard]] std::optional<XEvent> wait(Deadline deadline, Want want) {
        while (true) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (want(event)) {
                    return event;
                }
                if (other_ != nullptr) {
                    other_(context_, event);
                }
            }
            if (!wait_readable(deadline)) {
                return std::nullopt;
            }
        }
    }

  private:
    [[nodiscard]] bool wait_readable(Deadline deadline);
    Display* display_;
    Handler other_;
    void* context_;
};

// Asks the owner of `selection` for `target` into `property` of `window` and reads the answer,
// following INCR; every step waits at most `step`, and the whole answer ends at `deadline` (`window`
// must select PropertyChangeMask).
[[nodiscard]] std::optional<TargetData> convert(EventPump& pump, Display* display, Window window,
                                                Atom selection, Atom target, Atom property, Time time,
                                                std::chrono::milliseconds step,
                                                Deadline deadline = Deadline::max());

// The SelectionNotify that answers `request`; `property` None refuses it.
XSelectionEvent selection_reply(const XSelectionRequestEvent& request, Atom property);

// Ctrl and the letter down, `gap`, the letter and Ctrl up, through XTest.
void press_ctrl_chord(Display* display, unsigned long letter_keysym, const std::function<void()>& gap);

// Errors on our own connections (a requestor window that vanished) are ignored; others go to the
// handler that was there before.
void ignore_errors_of(Display* display);

// The atoms of a TARGETS answer.
std::vector<Atom> atoms_of(const TargetData& data);

}  // namespace tavorin::x11
