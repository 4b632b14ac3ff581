#pragma once
// A program's top-level windows on the X server, found by _NET_WM_PID, with their place and kind.
// Header only; tests include gtest before it (Xlib's macros).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tavorin::test {

inline std::optional<unsigned long> pid_of(Display* display, Window window) {
    Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
    if (pid_atom == None) {
        return std::nullopt;
    }
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> pid;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) == Success &&
        data && count == 1 && format == 32) {
        pid = *reinterpret_cast<unsigned long*>(data);
    }
    if (data) {
        XFree(data);
    }
    return pid;
}

struct Shown {
    Window window = 0;
    int x = 0, y = 0, width = 0, height = 0;
    bool override_redirect = false;  // a pop-up menu
};

// The agent's viewable top-level windows, bottom of the stack first; with `hidden`, the unmapped ones
// too.
inline std::vector<Shown> agent_windows(Display* display, pid_t agent, bool hidden = false) {
    Window root = DefaultRootWindow(display);
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<Shown> found;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) {
        return found;
    }
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (pid_of(display, children[i]) == static_cast<unsigned long>(agent) &&
            XGetWindowAttributes(display, children[i], &attributes) &&
            (hidden || attributes.map_state == IsViewable)) {
            found.push_back(Shown{children[i], attributes.x, attributes.y, attributes.width,
                                  attributes.height, attributes.override_redirect != 0});
        }
    }
    if (children) {
        XFree(children);
    }
    return found;
}

// Where a window shown earlier is now: GTK may still move or resize a pop-up after it first maps it.
inline std::optional<Shown> shown_now(Display* display, const Shown& shown) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, shown.window, &attributes) || attributes.map_state != IsViewable) {
        return std::nullopt;
    }
    return Shown{shown.window,     attributes.x,      attributes.y,
                 attributes.width, attributes.height, attributes.override_redirect != 0};
}

// GTK names its pop-ups' kind in _NET_WM_WINDOW_TYPE: a menu, a tooltip.
inline std::string window_type(Display* display, Window window) {
    Atom type_atom = XInternAtom(display, "_NET_WM_WINDOW_TYPE", True);
    if (type_atom == None) {
        return {};
    }
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(display, window, type_atom, 0, 1, False, XA_ATOM, &type, &format, &count, &after,
                           &data) == Success &&
        data && count == 1 && format == 32) {
        if (char* text = XGetAtomName(display, *reinterpret_cast<Atom*>(data))) {
            name = text;
            XFree(text);
        }
    }
    if (data) {
        XFree(data);
    }
    return name;
}

}  // namespace tavorin::test
