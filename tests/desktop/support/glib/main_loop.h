#pragma once
// What reaches GLib's default main context, the one a GTK program's UI thread dispatches: the
// descriptors it would poll now, and the sources other threads attach to it.
#include <glib.h>

#include <vector>

namespace tavorin::test {

std::vector<int> polled_fds(GMainContext* context);
bool polls(GMainContext* context, int fd);

// Counts, while it lives, the sources that threads other than the creating one attach to GLib's
// default context (libraries attach them through g_source_attach, which the tests replace).
class AttachWatch {
  public:
    AttachWatch();
    ~AttachWatch();
    AttachWatch(const AttachWatch&) = delete;
    AttachWatch& operator=(const AttachWatch&) = delete;
    int foreign_attaches() const;
};

}  // namespace tavorin::test
