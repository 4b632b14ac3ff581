#pragma once
// A test's own X connection: reads window properties, fakes keys, pointer moves and buttons with XTest,
// and sends what a window manager would.
#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavorin::test {

class XProbe {
  public:
    XProbe();
    ~XProbe();
    XProbe(const XProbe&) = delete;
    XProbe& operator=(const XProbe&) = delete;

    Display* display() const { return display_; }
    std::vector<long> cardinals(std::uint64_t window, const char* property) const;  // 32-bit items
    std::vector<std::string> atoms(std::uint64_t window, const char* property) const;
    bool mapped(std::uint64_t window) const;
    int depth(std::uint64_t window) const;
    // Keysyms by name ("Control_L", "d"); press or release through XTest, flushed.
    void key(const char* keysym, bool press) const;
    void tap(const char* keysym) const;
    void move_pointer(int x, int y) const;
    // A program's move of the pointer, which no device makes.
    void warp_pointer(int x, int y) const;
    // An active pointer grab by this connection, as a drag or a menu of another program holds it.
    bool grab_pointer() const;
    void ungrab_pointer() const;
    void button(unsigned number, bool press) const;
    // The close request a window manager sends: WM_PROTOCOLS with WM_DELETE_WINDOW.
    void ask_to_close(std::uint64_t window) const;

  private:
    Display* display_ = nullptr;
};

}  // namespace tavorin::test
