#pragma once
// Starts the GTK test application and talks to the X server beside it: focus, keys held, clipboard
// reads from a connection of the test's own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/linux/x11.h"
#include "support/eventually.h"

// Tests include gtest before this header: Xlib's macros would break it.
#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace tavorin::test {

using namespace std::chrono_literals;

class TestApp {
  public:
    // Runs desktop_test_app with the arguments and waits for its "ready" line; `env` adds variables.
    explicit TestApp(std::vector<std::string> args, std::vector<std::string> env = {});
    ~TestApp();
    TestApp(const TestApp&) = delete;
    TestApp& operator=(const TestApp&) = delete;

    bool started() const { return window_.has_value(); }
    unsigned long window() const { return window_.value_or(0); }
    int pid() const { return pid_; }
    // The next line the application prints, within `timeout`.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = 5000ms);

  private:
    int pid_ = -1;
    int out_ = -1;
    std::string pending_;
    std::optional<unsigned long> window_;
};

// A connection of the test's own.
class XSession {
  public:
    XSession();
    Display* display() const { return display_.get(); }
    void focus(unsigned long window);
    void hold_ctrl(bool down);
    // The value of one CLIPBOARD target, or none.
    std::optional<x11::TargetData> clipboard(const char* target);
    std::vector<std::string> clipboard_targets();

  private:
    x11::DisplayPtr display_;
    Window window_ = 0;
};

// A file's whole content, or none.
std::optional<std::string> read_file(const std::string& path);

}  // namespace tavorin::test
