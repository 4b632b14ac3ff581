/*
 * Sets up RandR monitors on the default root window and then publishes what a window manager
 * would: a check window, one supported hint and the work areas. The constructor does it all in
 * order and stops at the first failure, leaving the reason in error_; the connection stays open
 * until the destructor.
 */
#include "test_monitors.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>

#include <string>

namespace tavorin::test {
namespace {

// Xlib takes items of format 32 as an array of C longs, even where a long has 64 bits. Window and
// Atom are of that size too, so their addresses can be passed directly.
void set_property(Display* display, Window window, const char* name, Atom type, const void* items,
                  int count) {
    XChangeProperty(display, window, XInternAtom(display, name, False), type, 32, PropModeReplace,
                    static_cast<const unsigned char*>(items), count);
}

// The first output of a screen's RandR resources, or 0.
RROutput output_of(Display* display, int screen) {
    XRRScreenResources* resources = XRRGetScreenResources(display, RootWindow(display, screen));
    RROutput output = resources && resources->noutput > 0 ? resources->outputs[0] : 0;
    if (resources) {
        XRRFreeScreenResources(resources);
    }
    return output;
}

}  // namespace

TestMonitors::TestMonitors(const std::vector<TestMonitor>& monitors) : display_(XOpenDisplay(nullptr)) {
    if (!display_) {
        error_ = "no X display";
        return;
    }
    // Each monitor takes its output from the screen with the same index, so two monitors need
    // screens 0 and 1.
    if (ScreenCount(display_) < static_cast<int>(monitors.size())) {
        error_ = "one screen a monitor is needed: set TAVORIN_TEST_SPARE_SCREEN for the desktop fixture";
        return;
    }
    Window root = DefaultRootWindow(display_);
    std::vector<long> work_areas;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const TestMonitor& monitor = monitors[i];
        RROutput output = output_of(display_, static_cast<int>(i));
        if (!output) {
            error_ = "screen " + std::to_string(i) + " has no RandR output";
            return;
        }
        XRRMonitorInfo* info = XRRAllocateMonitor(display_, 1);
        std::string name = "TEST-" + std::to_string(i + 1);
        info->name = XInternAtom(display_, name.c_str(), False);
        info->primary = i == 0;
        info->x = monitor.geometry.x;
        info->y = monitor.geometry.y;
        info->width = monitor.geometry.width;
        info->height = monitor.geometry.height;
        // 96 dots an inch.
        info->mwidth = monitor.geometry.width * 254 / 960;
        // In millimetres, rounded down: a height of 1080 gives 1080 * 254 / 960 = 285.
        info->mheight = monitor.geometry.height * 254 / 960;
        info->outputs[0] = output;
        XRRSetMonitor(display_, root, info);
        XRRFreeMonitors(info);
        const Box& area = monitor.work_area;
        // Four numbers a monitor in one flat list, in monitor order: two monitors give eight.
        work_areas.insert(work_areas.end(), {area.x, area.y, area.width, area.height});
    }
    // A window manager's announcement: its check window, the hint it supports, and the work area of
    // each monitor on the first desktop.
    check_ = XCreateSimpleWindow(display_, root, -10, -10, 1, 1, 0, 0, 0);
    set_property(display_, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, &check_, 1);
    // The check window names itself as well, which lets a client tell a live window manager from a
    // stale property on the root.
    set_property(display_, check_, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, &check_, 1);
    Atom supported = XInternAtom(display_, "_GTK_WORKAREAS", False);
    set_property(display_, root, "_NET_SUPPORTED", XA_ATOM, &supported, 1);
    set_property(display_, root, "_GTK_WORKAREAS_D0", XA_CARDINAL, work_areas.data(),
                 static_cast<int>(work_areas.size()));
    XSync(display_, False);

    int count = 0;
    XRRMonitorInfo* made = XRRGetMonitors(display_, root, True, &count);
    if (made) {
        XRRFreeMonitors(made);
    }
    // Counted by the server after the requests above were handled, so a monitor it refused or one
    // left from before shows up here.
    if (count != static_cast<int>(monitors.size())) {
        error_ = "the server has " + std::to_string(count) + " monitors";
    }
}

TestMonitors::~TestMonitors() {
    if (display_) {
        // The server destroys check_ with its connection, which ends the announcement.
        XCloseDisplay(display_);
    }
}

}  // namespace tavorin::test
