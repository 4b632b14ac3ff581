#pragma once
// GLib's default main context, seen from one thread as another context. libatspi attaches some of its
// D-Bus connections to the default context whatever context it was given (the accessibility bus at
// start-up, every application's direct connection when it opens): in a GTK program that context is
// dispatched by the UI thread, while the reader's thread uses the same connections. libdbus ends the
// process when one thread moves or uses a connection while another dispatches it, so on the reader's
// thread the default context is the reader's own.
#include <glib.h>

namespace tavorin::atspi {

// While it lives, every library that asks the calling thread for the default main context gets
// `context`; other threads still get GLib's.
class DefaultContextScope {
  public:
    explicit DefaultContextScope(GMainContext* context);
    ~DefaultContextScope();
    DefaultContextScope(const DefaultContextScope&) = delete;
    DefaultContextScope& operator=(const DefaultContextScope&) = delete;

  private:
    GMainContext* previous_;
};

// Whether the libraries of this process reach the replacement (the program exports it); without it, a
// scope changes nothing.
[[nodiscard]] bool default_context_replaceable();

}  // namespace tavorin::atspi
