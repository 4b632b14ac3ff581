/*
 * Reads window state and fakes input over a connection separate from the program under test.
 * Methods that send input or events end with XSync, so the server has handled the request on
 * return, though the program may not have seen the event yet. The constructor may leave display_
 * null; a test checks display() before it uses the other methods.
 */
#include "x11_probe.h"

#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>

namespace tavorin::test {

XProbe::XProbe() : display_(XOpenDisplay(nullptr)) {}

XProbe::~XProbe() {
    if (display_) {
        XCloseDisplay(display_);
    }
}

std::vector<long> XProbe::cardinals(std::uint64_t window, const char* property) const {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<long> values;
    // Reads at most 1024 items of whatever type the property has. A missing property or one of
    // another format gives an empty list.
    if (XGetWindowProperty(display_, window, XInternAtom(display_, property, False), 0, 1024, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
        data && format == 32) {
        // Xlib hands out 32-bit items as C longs, so the step is a long and not four bytes.
        auto* items = reinterpret_cast<long*>(data);
        values.assign(items, items + count);
    }
    if (data) {
        XFree(data);
    }
    return values;
}

std::vector<std::string> XProbe::atoms(std::uint64_t window, const char* property) const {
    std::vector<std::string> names;
    for (long atom : cardinals(window, property)) {
        if (char* name = XGetAtomName(display_, static_cast<Atom>(atom))) {
            names.emplace_back(name);
            XFree(name);
        }
    }
    return names;
}

// A window that is mapped inside an unmapped parent also counts as mapped.
bool XProbe::mapped(std::uint64_t window) const {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state != IsUnmapped;
}

int XProbe::depth(std::uint64_t window) const {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) ? attributes.depth : 0;
}

void XProbe::key(const char* keysym, bool press) const {
    // The keycode stands for the physical key, so "D" and "d" press the same one; a capital needs
    // Shift held by a separate call.
    KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(keysym));
    XTestFakeKeyEvent(display_, code, press ? True : False, CurrentTime);
    XSync(display_, False);
}

void XProbe::tap(const char* keysym) const {
    key(keysym, true);
    key(keysym, false);
}

void XProbe::move_pointer(int x, int y) const {
    // Screen -1 means the one the pointer is on; x and y are absolute there.
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
}

void XProbe::warp_pointer(int x, int y) const {
    // With no source window the move is unconditional, and with the root as destination x and y
    // are absolute.
    XWarpPointer(display_, 0, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
    XSync(display_, False);
}

// False when the server refuses, for example because another client already holds the pointer.
bool XProbe::grab_pointer() const {
    int grabbed = XGrabPointer(display_, DefaultRootWindow(display_), False, PointerMotionMask, GrabModeAsync,
                               GrabModeAsync, 0, 0, CurrentTime);
    XSync(display_, False);
    return grabbed == GrabSuccess;
}

void XProbe::ungrab_pointer() const {
    XUngrabPointer(display_, CurrentTime);
    XSync(display_, False);
}

void XProbe::button(unsigned number, bool press) const {
    XTestFakeButtonEvent(display_, number, press ? True : False, CurrentTime);
    XSync(display_, False);
}

void XProbe::ask_to_close(std::uint64_t window) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    XSendEvent(display_, window, False, NoEventMask, &event);
    XSync(display_, False);
}

}  // namespace tavorin::test
