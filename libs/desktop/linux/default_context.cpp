#include "desktop/linux/default_context.h"

#include <dlfcn.h>

namespace {

thread_local GMainContext* scoped_context = nullptr;

using DefaultFn = GMainContext* (*)();

DefaultFn glib_default() {
    static DefaultFn real = reinterpret_cast<DefaultFn>(dlsym(RTLD_NEXT, "g_main_context_default"));
    return real;
}

}  // namespace

// Takes the place of GLib's own for the whole process: the libraries call it through the dynamic
// linker, which finds the program's definition first. Every thread without a scope gets GLib's.
extern "C" GMainContext* g_main_context_default(void) {
    if (scoped_context != nullptr) {
        return scoped_context;
    }
    return glib_default()();
}

namespace tavorin::atspi {

DefaultContextScope::DefaultContextScope(GMainContext* context) : previous_(scoped_context) {
    scoped_context = context;
}

DefaultContextScope::~DefaultContextScope() {
    scoped_context = previous_;
}

bool default_context_replaceable() {
    return dlsym(RTLD_DEFAULT, "g_main_context_default") == reinterpret_cast<void*>(&g_main_context_default);
}

}  // namespace tavorin::atspi
