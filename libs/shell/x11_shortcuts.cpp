/*
 * Grabs key combinations on the X11 root window and turns raw key events into press and release
 * callbacks. A grab translates the shortcut to a keycode and modifier mask, asks the server for it
 * and records an entry. The event filter then hands key events to on_key, which looks them up in
 * those entries and calls the callback. Entries keep the keycode and mask used when grabbing, so
 * that ungrab and the destructor release the same combination.
 */
#include "shell/x11_shortcuts.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>

#include "core/base/log.h"

namespace tavorin::shell::x11 {
namespace {

constexpr std::string_view kTarget = "tavorin_shell::window";

// Caps Lock and Num Lock must not stop a shortcut, so every combination of them is grabbed.
constexpr std::array<unsigned, 4> kLockVariants{0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// Null when GDK has no default display or runs on another backend such as Wayland, so callers
// check the result before any X call.
Display* xdisplay() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) {
        return nullptr;
    }
    return GDK_DISPLAY_XDISPLAY(display);
}

// Relies on the letters and the digits each being consecutive in Key, as they are among the
// keysyms: KeyA + 2 gives XK_a + 2, which is XK_c. Other keys except Escape give NoSymbol, which
// grab reports as unsupported.
KeySym keysym_of(Key key) {
    auto number = static_cast<std::uint32_t>(key);
    auto a = static_cast<std::uint32_t>(Key::KeyA);
    auto zero = static_cast<std::uint32_t>(Key::Digit0);
    if (number >= a && number < a + 26) {
        return XK_a + (number - a);
    }
    if (number >= zero && number < zero + 10) {
        return XK_0 + (number - zero);
    }
    if (key == Key::Escape) {
        return XK_Escape;
    }
    return NoSymbol;
}

// Uses the same four modifier bits that on_key keeps from an event, so the two masks can be
// compared directly. Control with Shift gives 4 | 1 = 5.
unsigned mask_of(std::uint32_t modifiers) {
    unsigned mask = 0;
    if (modifiers & kControl) {
        mask |= ControlMask;
    }
    if (modifiers & kAlt) {
        mask |= Mod1Mask;
    }
    if (modifiers & kShift) {
        mask |= ShiftMask;
    }
    if (modifiers & kSuper) {
        mask |= Mod4Mask;
    }
    return mask;
}

GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) {
        return GDK_FILTER_CONTINUE;
    }
    auto* grabs = static_cast<ShortcutGrabs*>(data);
    bool ours = grabs->on_key(event->xkey.keycode, event->xkey.state, event->type == KeyPress);
    // Removing the event keeps GDK from handling a shortcut key a second time as ordinary input.
    return ours ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
}

// Has to run over the same lock variants as the grab, since the server holds each one as a
// separate grab.
void ungrab_all(Display* display, ::Window root, unsigned keycode, unsigned mask) {
    for (unsigned lock : kLockVariants) {
        XUngrabKey(display, static_cast<int>(keycode), mask | lock, root);
    }
}

}  // namespace

ShortcutGrabs::ShortcutGrabs(Fire fire) : fire_(std::move(fire)) {}

ShortcutGrabs::~ShortcutGrabs() {
    Display* display = xdisplay();
    if (display) {
        ::Window root = DefaultRootWindow(display);
        for (const Entry& entry : entries_) {
            ungrab_all(display, root, entry.keycode, entry.mask);
        }
        // Xlib only queues the ungrab requests; the flush sends them without waiting for a reply.
        XFlush(display);
    }
    // The filter holds a plain pointer to this object, so it must be gone before the object is.
    // GDK finds it by the same function and data it was added with.
    if (filter_installed_) {
        gdk_window_remove_filter(nullptr, filter, this);
    }
}

std::expected<void, ShortcutError> ShortcutGrabs::grab(const Shortcut& shortcut) {
    // Grabbing a shortcut twice succeeds without a second entry, so one ungrab is enough to
    // release it.
    if (grabbed(shortcut)) {
        return {};
    }
    Display* display = xdisplay();
    if (!display) {
        return std::unexpected(ShortcutError{ShortcutError::Kind::Unsupported, "no X11 display"});
    }
    KeySym keysym = keysym_of(shortcut.key);
    KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
    if (keycode == 0) {
        return std::unexpected(ShortcutError{ShortcutError::Kind::Unsupported, "key not on this keyboard"});
    }
    if (!filter_installed_) {
        // Held keys then repeat as presses only, so one press is told from a repeat.
        Bool supported = False;
        XkbSetDetectableAutoRepeat(display, True, &supported);
        gdk_window_add_filter(nullptr, filter, this);
        filter_installed_ = true;
    }
    unsigned mask = mask_of(shortcut.modifiers);
    ::Window root = DefaultRootWindow(display);
    GdkDisplay* gdk = gdk_display_get_default();
    // XGrabKey returns no failure; a refusal arrives later as an X error, which would end the
    // program if no trap caught it.
    gdk_x11_display_error_trap_push(gdk);
    for (unsigned lock : kLockVariants) {
        XGrabKey(display, keycode, mask | lock, root, False, GrabModeAsync, GrabModeAsync);
    }
    // Waits until the server has handled all the grabs, so their errors arrive before the trap is
    // popped.
    XSync(display, False);
    int error = gdk_x11_display_error_trap_pop(gdk);
    // Some lock variants may have been granted before another was refused. All are released, so a
    // failed grab leaves no half-working shortcut and no entry.
    if (error != 0) {
        gdk_x11_display_error_trap_push(gdk);
        ungrab_all(display, root, keycode, mask);
        XSync(display, False);
        gdk_x11_display_error_trap_pop_ignored(gdk);
        if (error == BadAccess) {
            return std::unexpected(ShortcutError{ShortcutError::Kind::AlreadyTaken,
                                                 "shortcut already taken by another program"});
        }
        return std::unexpected(
            ShortcutError{ShortcutError::Kind::Unsupported, "the key could not be grabbed"});
    }
    entries_.push_back({shortcut, keycode, mask, false});
    return {};
}

std::expected<void, ShortcutError> ShortcutGrabs::ungrab(const Shortcut& shortcut) {
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& entry) { return entry.shortcut == shortcut; });
    if (found == entries_.end()) {
        return std::unexpected(ShortcutError{ShortcutError::Kind::NotRegistered, "shortcut not registered"});
    }
    if (Display* display = xdisplay()) {
        ungrab_all(display, DefaultRootWindow(display), found->keycode, found->mask);
        XFlush(display);
    }
    entries_.erase(found);
    return {};
}

bool ShortcutGrabs::grabbed(const Shortcut& shortcut) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& entry) { return entry.shortcut == shortcut; });
}

bool ShortcutGrabs::on_key(unsigned keycode, unsigned state, bool press) {
    // Drops the lock and mouse button bits, which entries do not store: Control with Num Lock
    // arrives as 4 | 16 = 20 and is compared as 4.
    unsigned mask = state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
    for (Entry& entry : entries_) {
        if (entry.keycode != keycode || entry.mask != mask) {
            continue;
        }
        if (press) {
            if (entry.held) {
                return true;  // auto-repeat of a held key
            }
            entry.held = true;
            fire_(entry.shortcut, ShortcutState::Pressed);
        } else {
            entry.held = false;
            fire_(entry.shortcut, ShortcutState::Released);
        }
        return true;
    }
    // A release may come with other modifiers than the press (Ctrl let go first): match on the key.
    if (!press) {
        for (Entry& entry : entries_) {
            // Only a held entry qualifies here, so a key whose press fired nothing does not report
            // a release.
            if (entry.keycode == keycode && entry.held) {
                entry.held = false;
                fire_(entry.shortcut, ShortcutState::Released);
                return true;
            }
        }
    }
    log::debug(kTarget, "shortcut: key event without a grab");
    return false;
}

}  // namespace tavorin::shell::x11
