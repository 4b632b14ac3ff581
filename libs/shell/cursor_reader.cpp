// The pointer read on a private X connection: GDK's connection belongs to the UI thread, and asking it
// from there costs that thread a wake on every read.
#include <X11/Xlib.h>

#include "core/log.h"
#include "shell/app.h"
#include "shell/internal.h"

namespace tavorin::shell {

struct CursorReader::Connection {
    Display* display = nullptr;
};

CursorReader::CursorReader() : connection_(std::make_unique<Connection>()) {
    // The display GDK opened: both take it from DISPLAY.
    connection_->display = XOpenDisplay(nullptr);
    if (!connection_->display) {
        log::warn(internal::kShellTarget, "pointer position unavailable: the display cannot be opened");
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

}  // namespace tavorin::shell
