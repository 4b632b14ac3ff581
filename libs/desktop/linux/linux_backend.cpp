/*
 * Answers the agent's questions about the desktop and acts on it: windows, key states, synthetic
 * keys and clicks go over one X connection, clipboard work is handed to the shared clipboard
 * owner, and text fields are read through the accessibility reader. A guarded paste starts in the
 * backend's set_guarded, which returns a guard tied to a read watch; the paste arms the guard,
 * waits for the read, then restores and closes. The clipboard side reports reads through that
 * shared watch. One non-recursive mutex covers the X connection, so methods that build on other
 * locking methods must not hold it when they call them.
 */
#include "desktop/linux/linux_backend.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/base/log.h"
#include "desktop/linux/x11.h"
#include "desktop/tables.h"

namespace tavorin::desktop {
namespace {

constexpr std::string_view kLog = "tavorin_agent_windows";

// Ties one guarded paste to its watch. Holding the owner by shared pointer keeps it alive until
// the guard is gone, so the destructor can still reach it to close the watch.
class LinuxGuard final : public GuardedClipboard {
  public:
    LinuxGuard(std::shared_ptr<x11::ClipboardOwner> owner, std::shared_ptr<x11::ReadWatch> watch)
        : owner_(std::move(owner)), watch_(std::move(watch)) {}
    ~LinuxGuard() override { close(); }

    void arm(Instant at, std::optional<std::uint32_t> reader_pid) override {
        // The watch is shared with the clipboard thread, so both fields change under its mutex and
        // are seen together, not a new time with an old pid.
        std::lock_guard lock(watch_->mutex);
        watch_->armed_at = at;
        watch_->reader_pid = reader_pid;
    }
    std::optional<ClipboardRead> wait_read(Duration timeout) override {
        std::unique_lock lock(watch_->mutex);
        // The predicate looks at the expected reader's time alone, so a read by another process
        // does not cut the wait short; the expected one may still follow. It also returns at once
        // if the read came before this call.
        watch_->changed.wait_for(lock, timeout, [&] { return watch_->read_at.has_value(); });
        if (watch_->read_at) {
            return ClipboardRead{*watch_->read_at, false};
        }
        // Reached after the full time-out. With a 500 ms time-out and a foreign read at 20 ms, the
        // answer comes at 500 ms with that earlier time and the flag set to true; if the expected
        // read also arrives at 80 ms, that one is returned instead, with false.
        if (watch_->other_read_at) {
            return ClipboardRead{*watch_->other_read_at, true};
        }
        return std::nullopt;
    }
    bool replace(std::string_view text, std::optional<std::string_view> html) override {
        return owner_->replace(watch_, text, html);
    }
    bool restore() override { return owner_->restore(watch_); }
    void close() override {
        // An explicit close is followed by the destructor's call, so the flag lets the owner hear
        // of it once.
        if (!closed_) {
            closed_ = true;
            owner_->close(watch_);
        }
    }

  private:
    std::shared_ptr<x11::ClipboardOwner> owner_;
    std::shared_ptr<x11::ReadWatch> watch_;
    bool closed_ = false;
};

class LinuxBackend final : public Backend {
  public:
    LinuxBackend(x11::DisplayPtr display, const LinuxTiming& timing)
        : display_(std::move(display)), timing_(timing), reader_(timing.accessibility) {
        // Windows of other programs can vanish between two requests, and Xlib's default handler
        // ends the process on such an error. Quieting this connection turns them into failed calls
        // that the methods below check.
        x11::ignore_errors_of(display_.get());
    }

    const AppTables& tables() const override { return linux_tables(); }
    LengthUnit length_unit() const override { return LengthUnit::CodePoint; }

    // Window, pid and program name are required, and the first one missing gives no result; title
    // and class may be empty. The lock is held throughout, so callers must not hold it already.
    std::optional<FrontProcess> front_process() override {
        std::lock_guard lock(mutex_);
        auto window = x11::front_window(display_.get());
        if (!window) {
            return std::nullopt;
        }
        auto pid = x11::window_pid(display_.get(), *window);
        if (!pid) {
            return std::nullopt;
        }
        auto exe = x11::process_exe(*pid);
        if (!exe) {
            return std::nullopt;
        }
        return FrontProcess{*pid, *exe, static_cast<std::uint64_t>(*window),
                            x11::window_title(display_.get(), *window),
                            x11::window_class(display_.get(), *window)};
    }

    bool modifiers_held() override {
        static constexpr KeySym kModifiers[] = {XK_Shift_L, XK_Shift_R, XK_Control_L, XK_Control_R,
                                                XK_Alt_L,   XK_Alt_R,   XK_Super_L,   XK_Super_R,
                                                XK_Meta_L,  XK_Meta_R};
        // No lock here: any_down takes the mutex itself, and locking twice would hang.
        return any_down(kModifiers);
    }

    bool keys_held(std::span<const KeyName> keys) override {
        std::vector<KeySym> syms;
        for (KeyName key : keys) {
            if (key >= 'A' && key <= 'Z') {
                // Letters become lowercase keysyms by offset, so 'C' gives XK_a + 2, which is
                // XK_c. Names outside letters, digits and Escape are dropped, and a list with
                // nothing left reports false.
                syms.push_back(XK_a + (key - 'A'));
            } else if (key >= '0' && key <= '9') {
                syms.push_back(XK_0 + (key - '0'));
            } else if (key == kEscapeKey) {
                syms.push_back(XK_Escape);
            }
        }
        return any_down(syms);
    }

    void send_chord(const WriteKey&, Chord chord, Duration gap) override {
        std::lock_guard lock(mutex_);
        // The gap is slept with the mutex held, so no other use of this connection falls between
        // press and release.
        x11::press_ctrl_chord(display_.get(), chord == Chord::CtrlV ? XK_v : XK_c,
                              [gap] { std::this_thread::sleep_for(gap); });
    }

    ScreenSize screen_size() override {
        std::lock_guard lock(mutex_);
        int screen = DefaultScreen(display_.get());
        return {DisplayWidth(display_.get(), screen), DisplayHeight(display_.get(), screen)};
    }

    void click(int x, int y, Duration hold) override {
        std::lock_guard lock(mutex_);
        Display* d = display_.get();
        XTestFakeMotionEvent(d, DefaultScreen(d), x, y, 0);
        XTestFakeButtonEvent(d, 1, True, 0);
        // Pushes the move and the press to the server before the sleep; left in Xlib's buffer,
        // they could arrive together with the release and the hold would be lost.
        XSync(d, False);
        std::this_thread::sleep_for(hold);
        XTestFakeButtonEvent(d, 1, False, 0);
        XSync(d, False);
    }

    std::unique_ptr<GuardedClipboard> set_guarded(std::string_view text,
                                                  std::optional<std::string_view> html) override {
        auto owner = x11::ClipboardOwner::instance(timing_.clipboard);
        if (!owner) {
            return nullptr;
        }
        auto watch = owner->set_guarded(text, html);
        // A null watch means the text was not put on the clipboard, so the caller gets no guard to
        // arm or restore.
        if (!watch) {
            return nullptr;
        }
        return std::make_unique<LinuxGuard>(std::move(owner), std::move(watch));
    }

    bool set_text(std::string_view text, std::optional<std::string_view> html) override {
        auto owner = x11::ClipboardOwner::instance(timing_.clipboard);
        return owner && owner->set_text(text, html);
    }

    std::optional<std::string> copy_selection(Duration timeout, Instant asked) override {
        auto owner = x11::ClipboardOwner::instance(timing_.clipboard);
        if (!owner) {
            return std::nullopt;
        }
        // Asked before the owner starts, since a Ctrl+C copy depends on which program is in front.
        // Without a front process the owner gets no pid and terminal as false.
        auto front = front_process();
        return owner->copy_selection(timeout, front ? std::optional<std::uint32_t>(front->pid) : std::nullopt,
                                     front && is_terminal(front->exe, tables()), asked);
    }

    FocusedTarget focused_target(std::uint32_t pid) override { return reader_.focused_target(pid); }
    Selection selected_text(std::uint32_t pid) override { return reader_.selected_text(pid); }

    std::optional<std::string> describe_front_window(const DumpLimits& limits) override {
        auto front = front_process();
        if (!front) {
            return std::nullopt;
        }
        return reader_.describe_window(front->pid, front->exe, limits);
    }

    bool launch_uri(std::string_view uri) override {
        // GLib wants a terminated string, which a string_view does not promise.
        std::string copy(uri);
        GError* error = nullptr;
        // A GTK program that uses the reader runs without GTK's accessibility bridge; what it starts
        // (a browser, a file manager) keeps its own, or its fields could never be read back.
        std::unique_ptr<GAppLaunchContext, decltype(&g_object_unref)> context(g_app_launch_context_new(),
                                                                              &g_object_unref);
        g_app_launch_context_unsetenv(context.get(), "NO_AT_BRIDGE");
        // The default handler of the scheme, started directly; no shell sees the address.
        if (!g_app_info_launch_default_for_uri(copy.c_str(), context.get(), &error)) {
            log::warn(kLog, "open_url: no handler started ({})",
                      error != nullptr ? error->message : "unknown");
            if (error != nullptr) {
                g_error_free(error);
            }
            return false;
        }
        return true;
    }

  private:
    // Reads the state of the whole keyboard once and tests the keysyms against it, so they are
    // judged at the same moment.
    bool any_down(std::span<const KeySym> syms) {
        std::lock_guard lock(mutex_);
        char keys[32] = {};
        XQueryKeymap(display_.get(), keys);
        for (KeySym sym : syms) {
            // The keymap holds 256 bits, one per keycode: code 50 is byte 6, bit 2. Code 0 means
            // the layout has no key for the keysym, so it is passed over.
            KeyCode code = XKeysymToKeycode(display_.get(), sym);
            if (code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0) {
                return true;
            }
        }
        return false;
    }

    std::mutex mutex_;  // the connection is used by one thread at a time
    x11::DisplayPtr display_;
    LinuxTiming timing_;
    atspi::Reader reader_;
};

}  // namespace

// Opens the connection before building the backend, so a backend in use has a display. The
// clipboard owner is not requested here but by the first clipboard method called.
std::unique_ptr<Backend> make_linux_backend(const LinuxTiming& timing) {
    auto display = x11::open_display();
    if (!display) {
        return nullptr;
    }
    return std::make_unique<LinuxBackend>(std::move(display), timing);
}

}  // namespace tavorin::desktop
