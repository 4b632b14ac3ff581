/*
 * Lets a test see which descriptors a GLib context polls, and whether another thread attaches
 * sources to the default context. The counting relies on a replacement g_source_attach that
 * compares the calling thread with the one that built the AttachWatch. The state is global, so a
 * second watch would reset the count of the first.
 */
#include "desktop/support/glib/main_loop.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace tavorin::test {
namespace {

std::atomic<GMainContext*> watched{nullptr};
std::thread::id watching_thread;
std::atomic<int> attaches{0};

}  // namespace

std::vector<int> polled_fds(GMainContext* context) {
    std::vector<int> out;
    // Fails while another thread owns the context, and the list is then empty.
    if (!g_main_context_acquire(context)) {
        return out;
    }
    gint priority = 0;
    g_main_context_prepare(context, &priority);
    std::vector<GPollFD> fds(64);
    gint timeout = 0;
    gint count = g_main_context_query(context, G_MAXINT, &timeout, fds.data(), static_cast<gint>(fds.size()));
    g_main_context_release(context);
    // The query returns how many entries it needs, which can exceed the 64 provided.
    for (gint i = 0; i < std::min<gint>(count, static_cast<gint>(fds.size())); ++i) {
        out.push_back(fds[i].fd);
    }
    return out;
}

bool polls(GMainContext* context, int fd) {
    auto fds = polled_fds(context);
    return std::find(fds.begin(), fds.end(), fd) != fds.end();
}

AttachWatch::AttachWatch() {
    watching_thread = std::this_thread::get_id();
    attaches = 0;
    // Set last: the hook counts once this is non-null, and by then the thread and the counter are
    // ready.
    watched = g_main_context_default();
}

AttachWatch::~AttachWatch() {
    watched = nullptr;
}

int AttachWatch::foreign_attaches() const {
    return attaches.load();
}

}  // namespace tavorin::test

// Found before GLib's by the libraries of the test program; GLib's own calls are not seen.
extern "C" guint g_source_attach(GSource* source, GMainContext* context) {
    using AttachFn = guint (*)(GSource*, GMainContext*);
    // RTLD_NEXT skips this definition, which would otherwise call itself.
    static AttachFn real = reinterpret_cast<AttachFn>(dlsym(RTLD_NEXT, "g_source_attach"));
    GMainContext* ui = tavorin::test::watched.load();
    // To GLib, a null context means the default one.
    if (ui != nullptr && (context == nullptr || context == ui) &&
        std::this_thread::get_id() != tavorin::test::watching_thread) {
        ++tavorin::test::attaches;
    }
    return real(source, context);
}
