#pragma once
// Global shortcuts on X11: key grabs on the root window of GDK's display (internal to the shell).
#include <expected>
#include <functional>
#include <vector>

#include "shell/app.h"

namespace tavorin::shell::x11 {

class ShortcutGrabs {
  public:
    using Fire = std::function<void(const Shortcut&, ShortcutState)>;
    explicit ShortcutGrabs(Fire fire);
    ~ShortcutGrabs();
    ShortcutGrabs(const ShortcutGrabs&) = delete;
    ShortcutGrabs& operator=(const ShortcutGrabs&) = delete;

    [[nodiscard]] std::expected<void, ShortcutError> grab(const Shortcut& shortcut);
    [[nodiscard]] std::expected<void, ShortcutError> ungrab(const Shortcut& shortcut);
    [[nodiscard]] bool grabbed(const Shortcut& shortcut) const;

    struct Entry {
        Shortcut shortcut;
        unsigned keycode = 0;
        unsigned mask = 0;
        bool held = false;
    };
    // Called by the event filter.
    [[nodiscard]] bool on_key(unsigned keycode, unsigned state, bool press);

  private:
    Fire fire_;
    std::vector<Entry> entries_;
    bool filter_installed_ = false;
};

}  // namespace tavorin::shell::x11
