#pragma once
// The agent's side of the desktop: the one desktop backend of the process, the browser bridge as the
// insertion route sees it, and the widget and live windows' native behaviour.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/backend.h"
#include "desktop/route.h"
#include "shell/app.h"

namespace tavorin::platform {

// A backend made at first use. A failed making is not kept: a call after the back-off tries again.
class BackendSlot {
  public:
    using Factory = std::function<std::unique_ptr<desktop::Backend>()>;
    BackendSlot(Factory make, std::chrono::milliseconds retry_after,
                desktop::Clock& clock = desktop::system_clock());
    // Null while none could be made.
    desktop::Backend* get();

  private:
    Factory make_;
    std::chrono::milliseconds retry_after_;
    desktop::Clock& clock_;
    std::mutex mutex_;
    std::unique_ptr<desktop::Backend> made_;
    std::optional<desktop::Instant> failed_at_;
};

struct Timing {
    std::chrono::milliseconds backend_retry{1000};  // after a backend that could not be made
};

// The process's desktop backend, made at first use; null without an X display.
desktop::Backend* backend();
// The bridge server as the route's BrowserBridge; it answers NotConnected while the bridge is down.
desktop::BrowserBridge& browser_bridge();
// What the insertion route takes; none without a backend.
std::optional<desktop::Desktop> desktop();

// Shown on top without taking the keyboard. UI thread.
void show_widget(shell::App& app);
// Focusable windows take the keyboard and come to the front; others refuse it. UI thread.
void set_widget_focusable(shell::App& app, bool focusable);
// The widget and live windows on top, never activated, not closed by the window manager, the live
// window letting the pointer through. Only a missing widget window cannot be styled. UI thread.
[[nodiscard]] std::expected<void, std::string> style_overlay_windows(shell::App& app);
// The name the doctor knows the application of `exe` by: its desktop entry's, found by the class of
// `window` when that is the window of `exe` (an interpreter's program is known by its window). Blocking
// (it reads the desktop entries); any thread.
[[nodiscard]] std::optional<std::string> application_name(const std::optional<desktop::FrontProcess>& window,
                                                          std::string_view exe);
// An http(s) address in the default browser; false when it was refused or no handler started.
[[nodiscard]] bool open_url(std::string_view url);

}  // namespace tavorin::platform
