#pragma once
// Monitors side by side on the test's X screen, each with its own work area, as a desktop with several
// monitors and a panel on each announces them: RandR monitors, and the work areas a window manager
// publishes for each. Made before the program under test opens the display, since GDK reads them as
// it starts. Xvfb has one RandR output a screen: monitor i borrows the output of screen i, so a second
// monitor needs the desktop fixture's spare screen (TAVORIN_TEST_SPARE_SCREEN).
#include <X11/Xlib.h>

#include <string>
#include <vector>

namespace tavorin::test {

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
};

struct TestMonitor {
    Box geometry;   // on the screen
    Box work_area;  // inside the geometry
};

class TestMonitors {
  public:
    // The first monitor is the primary one.
    explicit TestMonitors(const std::vector<TestMonitor>& monitors);
    // The work areas go with the window manager's announcement; the monitors stay with the server.
    ~TestMonitors();
    TestMonitors(const TestMonitors&) = delete;
    TestMonitors& operator=(const TestMonitors&) = delete;

    // Empty when the server has them all; else what failed.
    const std::string& error() const { return error_; }

  private:
    Display* display_ = nullptr;
    Window check_ = 0;
    std::string error_;
};

}  // namespace tavorin::test
