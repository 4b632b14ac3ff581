#include "shell/display_lost.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace tavorin::shell {
namespace {

// Never destroyed: the handler may run while the process exits.
std::function<int()>& end_of_display() {
    static std::function<int()>& end = *new std::function<int()>;
    return end;
}

std::atomic<bool> lost{false};

int on_io_error(Display*) {
    if (lost.exchange(true)) {
        // Another thread runs the end, which ends the process.
        while (true) {
            ::pause();
        }
    }
    int code = end_of_display() ? end_of_display()() : 1;
    // Xlib's connection is gone: nothing may unwind through it, and the end has left what it owes on disk.
    std::_Exit(code);
}

}  // namespace

void on_display_lost(std::function<int()> end) {
    end_of_display() = std::move(end);
    (void)XSetIOErrorHandler(on_io_error);  // GDK's handler, which exits at once, is not kept
}

}  // namespace tavorin::shell
