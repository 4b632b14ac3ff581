#pragma once
// The accessibility reader over AT-SPI: every call runs on one worker thread with a GLib context of its
// own, so GTK's loop never handles AT-SPI's messages, and every wait for it has a time-out, so a hung
// application cannot block the agent. The agent's own windows are never read.
// A GTK process that uses it starts with GTK's accessibility bridge off (NO_AT_BRIDGE=1 before GTK
// starts): the bridge shares libatspi's bus connection and moves it between GLib contexts on the UI
// thread, which libatspi does not allow beside the worker doing the same.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/backend.h"

namespace tavorin::atspi {

using namespace std::chrono_literals;

struct Timing {
    desktop::Duration call = 1500ms;  // longest wait for one job of the worker
    int dbus_timeout_ms = 1000;       // each AT-SPI call
    int max_search = 4000;            // elements visited when looking for the focus
};

class Reader {
  public:
    explicit Reader(const Timing& timing = {});
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    desktop::FocusedTarget focused_target(std::uint32_t pid);
    desktop::Selection selected_text(std::uint32_t pid);
    [[nodiscard]] std::optional<std::string> describe_window(std::uint32_t pid, std::string_view process,
                                                             const desktop::DumpLimits& limits);

    struct Worker;

  private:
    Timing timing_;
    std::shared_ptr<Worker> worker_;
};

}  // namespace tavorin::atspi
