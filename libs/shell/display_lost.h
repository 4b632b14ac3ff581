#pragma once
// The end of the X display: GDK's own handler of a lost connection ends the process at once. With
// this one, the first thread that finds the display gone runs the application's end; any other thread
// that finds it gone waits for that end. The process ends with the code the end returns.
#include <functional>

namespace tavorin::shell {

// UI thread, once the display is open. `end` runs on the thread that found the display gone (the UI
// thread, mostly), which never goes back to the loop: it must not wait on the loop.
void on_display_lost(std::function<int()> end);

}  // namespace tavorin::shell
