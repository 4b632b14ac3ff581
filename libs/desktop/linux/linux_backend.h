#pragma once
// The desktop backend on X11 (XTest, XFixes, X-Resource) and AT-SPI, and the overlay window styles.
#include <memory>

#include "desktop/backend.h"
#include "desktop/linux/atspi_reader.h"
#include "desktop/linux/clipboard_owner.h"

namespace tavorin::desktop {

struct LinuxTiming {
    x11::ClipboardTiming clipboard;
    atspi::Timing accessibility;
};

// Null when there is no X display.
[[nodiscard]] std::unique_ptr<Backend> make_linux_backend(const LinuxTiming& timing = {});

}  // namespace tavorin::desktop
