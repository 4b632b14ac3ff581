#pragma once
// A drag source on its own X connection that speaks XDND to another client's window and offers a
// text/uri-list, the way a file manager drags files.
#include <X11/Xlib.h>

#include <optional>
#include <string>

namespace tavorin::test {

class XdndSource {
  public:
    explicit XdndSource(std::string uri_list);
    ~XdndSource();
    XdndSource(const XdndSource&) = delete;
    XdndSource& operator=(const XdndSource&) = delete;

    bool connected() const { return display_ != nullptr; }
    // The XDND version the window announces; 0 when it takes no drops.
    long aware_version(Window target) const;
    // Takes the drag selection, then enters the window and moves over it at a point of the screen.
    void enter(Window target, int root_x, int root_y);
    void drop();
    void leave();
    // Handles what arrived from the target (status, data requests, finished); never blocks.
    void pump();

    struct Answer {
        bool accepted = false;
        std::string action;
    };
    const std::optional<Answer>& status() const { return status_; }
    const std::optional<Answer>& finished() const { return finished_; }
    int data_requests() const { return data_requests_; }

  private:
    void send(long type, long l1, long l2, long l3, long l4) const;
    Time server_time() const;
    std::string atom_name(Atom atom) const;

    Display* display_ = nullptr;
    Window window_ = 0;
    Window target_ = 0;
    std::string uri_list_;
    Time time_ = CurrentTime;
    std::optional<Answer> status_;
    std::optional<Answer> finished_;
    int data_requests_ = 0;
};

}  // namespace tavorin::test
