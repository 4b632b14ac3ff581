// The pointer read on a private X connection: GDK's connection belongs to the UI thread, and asking it
// from there costs that thread a wake on every read.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>

#include "core/base/log.h"
#include "shell/app.h"
#include "shell/internal.h"

namespace tavorin::shell {

struct CursorReader::Connection {
    Display* display = nullptr;
    // Raw motion of the master pointer, which every pointing device moves, comes whatever grab is
    // active (input 2.1 and later); a program's warp makes none, but it crosses the edges of the
    // window it lands in.
    bool raw_motion = false;
    ::Window crossings = 0;  // the window whose crossings this connection receives
};

CursorReader::CursorReader() : connection_(std::make_unique<Connection>()) {
    // The display GDK opened: both take it from DISPLAY.
    Display* display = XOpenDisplay(nullptr);
    connection_->display = display;
    if (!display) {
        log::warn(internal::kShellTarget, "pointer position unavailable: the display cannot be opened");
        return;
    }
    int opcode = 0;
    int event = 0;
    int error = 0;
    int major = 2;
    int minor = 1;
    if (XQueryExtension(display, "XInputExtension", &opcode, &event, &error) &&
        XIQueryVersion(display, &major, &minor) == Success && (major > 2 || minor >= 1)) {
        unsigned char bits[XIMaskLen(XI_RawMotion)] = {};
        XISetMask(bits, XI_RawMotion);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        connection_->raw_motion = XISelectEvents(display, DefaultRootWindow(display), &mask, 1) == Success;
    }
}

CursorReader::~CursorReader() {
    if (connection_->display) {
        XCloseDisplay(connection_->display);
    }
}

std::optional<Point> CursorReader::position() {
    Display* display = connection_->display;
    if (!display) {
        return std::nullopt;
    }
    ::Window root = 0;
    ::Window child = 0;
    int x = 0;
    int y = 0;
    int window_x = 0;
    int window_y = 0;
    unsigned int mask = 0;
    // X's own pixels are the physical ones; false when the pointer is on another screen.
    if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &window_x, &window_y,
                       &mask)) {
        return std::nullopt;
    }
    return Point{static_cast<double>(x), static_cast<double>(y)};
}

bool CursorReader::may_have_entered(std::uint64_t xid) {
    Display* display = connection_->display;
    if (!display || !connection_->raw_motion || xid == 0) {
        return true;
    }
    // Every event this connection asked for tells of a move or a crossing: none since the last call
    // leaves the pointer where it was, as seen from the window.
    // XPending, not a look at the socket: the last reply's read may have brought events with it.
    bool seen = false;
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        seen = true;
    }
    if (connection_->crossings != xid) {
        // A second client may ask for a window's crossings beside its owner. The window lives as long
        // as its geometry is published, and the request is made once.
        XSelectInput(display, static_cast<::Window>(xid), EnterWindowMask | LeaveWindowMask);
        XFlush(display);
        connection_->crossings = static_cast<::Window>(xid);
        return true;
    }
    return seen;
}

void CursorReader::wait_for_news(std::chrono::milliseconds limit) {
    Display* display = connection_->display;
    if (!display || !connection_->raw_motion || connection_->crossings == 0 || XPending(display) > 0) {
        return;
    }
    // XPending found the socket empty: what comes now is news.
    pollfd entry{ConnectionNumber(display), POLLIN, 0};
    (void)::poll(&entry, 1, static_cast<int>(limit.count()));  // only the wait counts: the caller reads next
}

}  // namespace tavorin::shell
