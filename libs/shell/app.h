#pragma once
// The desktop shell: one application per process, built with its plug-in services, owning the windows
// of the configuration, the pages' command channel and events, menus, global shortcuts, deep links and
// the UI thread's loop. Everything here runs on the UI thread unless a comment says otherwise.
#include <any>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <variant>
#include <vector>

#include "core/base/json.h"
#include "shell/autostart.h"
#include "shell/context.h"
#include "shell/log_service.h"
#include "shell/panic.h"

namespace tavorin::shell {

class App;
class AppCore;
class Window;

struct Point {
    double x = 0;
    double y = 0;
};
struct Size {
    double width = 0;
    double height = 0;
};
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};
// A box with its corners rounded by `radius`, as a page draws it.
struct RoundedRect {
    Rect rect;
    double radius = 0;
};
// A window's client area as the UI thread has it, physical pixels.
struct WindowGeometry {
    Point origin;  // on the screen
    Size size;
    double scale = 1;       // physical pixels per logical pixel
    std::uint64_t xid = 0;  // the X window, 0 on another display server
};

// ---- commands from the pages -----------------------------------------------------------------

// A JSON value already written as text (the caller guarantees it is one valid JSON value).
struct RawJson {
    std::string text;
};

struct Call {
    std::string command;
    json::Json args;     // always an object
    std::string window;  // label of the calling window
};

// The answer to one call. Copies share one call: the first answer counts, later ones are ignored, and a
// call whose last copy goes away unanswered is rejected. Any thread may answer.
class Reply {
  public:
    void ok(json::Json value = nullptr) const;
    // The page gets exactly this value, its keys in the order written; text that is not one JSON value
    // rejects the call instead.
    void ok(RawJson value) const;
    void bytes(std::string data) const;  // an ArrayBuffer on the page
    void error(std::string text) const;
    [[nodiscard]] bool answered() const;

    struct State;
    explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}

  private:
    std::shared_ptr<State> state_;
};

// The agent's command table. Returns false when the name is not one of its commands; the shell then
// answers the call itself (it grants none of its own to the pages).
using CommandTable = std::function<bool(App& app, const Call& call, const Reply& reply)>;

// ---- windows -------------------------------------------------------------------------------

struct WindowEvent {
    enum class Kind { Moved, Resized, FocusGained, FocusLost, FilesDropped, CloseRequested, Destroyed };
    Kind kind;
    // Moved: outer position, physical pixels. Only for moves the program did not make (the user's drag,
    // the window manager); set_position and set_size never come back as one.
    Point position;
    Size size;  // Resized: inner size, physical pixels
    std::vector<std::string> paths;
};
using WindowEventHandler = std::function<void(App& app, const WindowEvent& event)>;

struct MenuItem {
    enum class Kind { Item, Check, Separator };
    Kind kind = Kind::Item;
    std::string id;
    std::string label;
    bool enabled = true;
    bool checked = false;
};
using Menu = std::vector<MenuItem>;

class Window {
  public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    [[nodiscard]] virtual bool visible() const = 0;
    virtual void show() = 0;              // shown and focused
    virtual void show_no_activate() = 0;  // shown on top without taking the keyboard
    virtual void hide() = 0;
    virtual void close() = 0;
    virtual void set_focus() = 0;
    // Logical pixels.
    virtual void set_size(Size size) = 0;
    virtual void set_position(Point position) = 0;
    [[nodiscard]] virtual std::optional<Point> outer_position() const = 0;  // physical pixels
    [[nodiscard]] virtual std::optional<Size> outer_size() const = 0;       // physical pixels
    [[nodiscard]] virtual std::optional<Point> client_origin() const = 0;   // physical pixels, on the screen
    [[nodiscard]] virtual std::optional<Size> inner_size() const = 0;       // physical pixels
    [[nodiscard]] virtual std::optional<double> scale_factor() const = 0;
    virtual void set_ignore_cursor_events(bool ignore) = 0;
    // The parts of the client area its page draws, logical pixels; none for the whole window. Without a
    // compositing manager a transparent window is cut to them (the X shape), since nothing would show
    // the desktop through its clear parts; with one it stays whole.
    virtual void set_shape(std::optional<std::vector<RoundedRect>> boxes) = 0;
    // Non-activating top-most tool window: keep-above, skip-taskbar, no focus on map.
    virtual void set_overlay() = 0;
    // Focusable: accepts the keyboard and is presented; otherwise refuses it.
    virtual void set_focusable(bool focusable) = 0;
    // When false, a close that the window manager asks for is refused: the window stays, and
    // CloseRequested still fires. True until set otherwise; close() always closes.
    virtual void set_closable(bool closable) = 0;
    virtual void on_event(WindowEventHandler handler) = 0;
    // Pops the menu up at the pointer; picks go to the application's menu-event handler.
    [[nodiscard]] virtual std::expected<void, std::string> popup_menu(const Menu& menu) = 0;
    // The X11 window id once the window exists natively; 0 otherwise.
    virtual std::uint64_t native_id() const = 0;
};

// ---- global shortcuts ----------------------------------------------------------------------

// Modifier bits and key numbers as the agent's shortcut identifiers use them.
enum Modifier : std::uint32_t { kAlt = 0x01, kControl = 0x08, kShift = 0x200, kSuper = 0x800 };
enum class Key : std::uint32_t {
    Digit0 = 5,
    KeyA = 19,
    Escape = 114,
};
constexpr Key letter_key(char upper) {
    return static_cast<Key>(static_cast<std::uint32_t>(Key::KeyA) + static_cast<std::uint32_t>(upper - 'A'));
}
constexpr Key digit_key(int digit) {
    return static_cast<Key>(static_cast<std::uint32_t>(Key::Digit0) + static_cast<std::uint32_t>(digit));
}

// The character the key bears: 'A'..'Z', '0'..'9', '\x1b' for Escape, 0 for another key.
constexpr char key_char(Key key) {
    auto number = static_cast<std::uint32_t>(key);
    auto a = static_cast<std::uint32_t>(Key::KeyA);
    auto zero = static_cast<std::uint32_t>(Key::Digit0);
    if (number >= a && number < a + 26) {
        return static_cast<char>('A' + (number - a));
    }
    if (number >= zero && number < zero + 10) {
        return static_cast<char>('0' + (number - zero));
    }
    return key == Key::Escape ? '\x1b' : '\0';
}

struct Shortcut {
    std::uint32_t modifiers = 0;
    Key key = Key::Escape;
    // modifiers × 65536 + key number.
    std::uint32_t id() const { return modifiers * 65536u + static_cast<std::uint32_t>(key); }
    bool operator==(const Shortcut&) const = default;
};
enum class ShortcutState { Pressed, Released };

struct ShortcutError {
    enum class Kind { AlreadyTaken, NotRegistered, Unsupported };
    Kind kind;
    std::string text;
};

using ShortcutHandler = std::function<void(App& app, const Shortcut& shortcut, ShortcutState state)>;
using MenuEventHandler = std::function<void(App& app, const std::string& id)>;
using DeepLinkHandler = std::function<void(App& app, const std::vector<std::string>& urls)>;
using SetupHook = std::function<std::expected<void, std::string>(App& app)>;

// ---- file dialogs --------------------------------------------------------------------------

struct FileDialog {
    std::string title;
    std::string filter_name;
    std::vector<std::string> extensions;  // without the dot, matched in either case
    bool multiple = false;
    std::string window;  // label of the window the dialog is modal to; none when empty or unknown
};
// The chosen files as absolute local paths, in the chooser's order; empty when cancelled. Called once,
// on the UI thread, also when the dialog goes away with the application.
using FileDialogDone = std::function<void(std::vector<std::filesystem::path> files)>;

// ---- the application -----------------------------------------------------------------------

// A counted handle that other threads keep; it never touches a window itself.
class AppHandle {
  public:
    AppHandle() = default;
    // Runs the closure on the UI thread; an error once the loop has ended.
    [[nodiscard]] std::expected<void, std::string> post(std::function<void(App&)> closure) const;
    // The client area of the window with this label, as the UI thread last left it (its origin,
    // inner size and scale factor of that moment), read from any thread without waking the UI thread;
    // none while the window does not exist natively.
    [[nodiscard]] std::optional<WindowGeometry> window_geometry(const std::string& label) const;
    // False once the loop has ended.
    [[nodiscard]] bool running() const;
    // Sends an event to the window with this label (from any thread; posted to the UI thread).
    void emit_to(const std::string& label, const std::string& event, json::Json payload) const;
    void emit_to(const std::string& label, const std::string& event, RawJson payload) const;
    void exit(int code) const;

    template <typename T>
    T& state() const;

    explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
    const std::shared_ptr<AppCore>& core() const { return core_; }

  private:
    std::shared_ptr<AppCore> core_;
};

class App {
  public:
    virtual ~App() = default;

    [[nodiscard]] virtual AppHandle handle() = 0;
    virtual const AppConfig& config() const = 0;

    // Windows of the configuration and those created later, by label.
    virtual Window* window(const std::string& label) = 0;
    [[nodiscard]] virtual std::expected<Window*, std::string> create_window(const WindowConfig& config) = 0;

    virtual void emit_to(const std::string& label, const std::string& event, json::Json payload) = 0;
    // The page gets exactly this value, its keys in the order written; text that is not one JSON value
    // is not sent.
    virtual void emit_to(const std::string& label, const std::string& event, RawJson payload) = 0;

    [[nodiscard]] virtual std::expected<void, ShortcutError> register_shortcut(const Shortcut& shortcut) = 0;
    [[nodiscard]] virtual std::expected<void, ShortcutError> unregister_shortcut(
        const Shortcut& shortcut) = 0;
    [[nodiscard]] virtual bool is_registered(const Shortcut& shortcut) const = 0;

    // Registers the configured schemes for the current user, and the listener of deep links; links
    // that came before the listener are delivered to it at once.
    [[nodiscard]] virtual std::expected<void, std::string> register_deep_link_schemes() = 0;
    virtual void listen_deep_links(DeepLinkHandler handler) = 0;

    virtual const Autostart& autostart() const = 0;  // panics when the service was not installed
    virtual void open_files(const FileDialog& dialog, FileDialogDone done) = 0;

    [[nodiscard]] virtual std::optional<Point> cursor_position() const = 0;   // physical pixels
    [[nodiscard]] virtual std::optional<Rect> primary_work_area() const = 0;  // physical pixels
    // The work area of the monitor that holds the point, or of the nearest one when none does; all in
    // physical pixels. With one monitor, that monitor's whatever the point.
    [[nodiscard]] virtual std::optional<Rect> work_area_at(Point point) const = 0;

    // Runs the loop until exit; returns the exit code.
    virtual int run() = 0;
    // Runs the loop until `done` holds or the time-out passes; returns whether `done` held.
    [[nodiscard]] virtual bool run_until(const std::function<bool()>& done,
                                         std::chrono::milliseconds timeout) = 0;
    virtual void exit(int code) = 0;

    template <typename T>
    T& state() {
        return handle().state<T>();
    }
};

// The pointer's place on the screen read on a connection of its own to the display, so that a thread
// other than the UI thread follows the pointer without waking it. One reader serves one thread.
class CursorReader {
  public:
    CursorReader();  // when the display cannot be opened, every position is none
    ~CursorReader();
    CursorReader(const CursorReader&) = delete;
    CursorReader& operator=(const CursorReader&) = delete;

    [[nodiscard]] std::optional<Point> position();  // physical pixels, asked of the display server

    // Whether the pointer can have come into the X window `xid` since the last call: true after any
    // move of a pointing device (even one grabbed by another program), any crossing of the window's
    // edges (a program's warp, the window moved, shown or raised under the pointer), at the first call
    // for a window, and always when the server cannot report these. Reading it asks nothing of the
    // server, so a pointer at rest outside the window costs no round trip.
    [[nodiscard]] bool may_have_entered(std::uint64_t xid);

    // Waits until the server has told this connection of something may_have_entered counts, or `limit`
    // has passed; at once while it cannot tell of these or no window's crossings are asked yet.
    void wait_for_news(std::chrono::milliseconds limit);

  private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
};

struct Started {
    std::unique_ptr<App> app;  // the first instance
};
struct Forwarded {
    int exit_code = 0;  // another instance runs and got the command line
};

class Builder {
  public:
    Builder();
    ~Builder();
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    // The plug-in services, in the order the agent installs them.
    Builder& single_instance();
    Builder& log(LogConfig config);
    Builder& deep_link();
    Builder& file_dialogs();
    Builder& autostart(AutostartConfig config);
    Builder& updater();
    Builder& global_shortcuts(ShortcutHandler handler);

    template <typename T>
    Builder& manage(std::shared_ptr<T> state) {
        return manage_any(typeid(T), std::static_pointer_cast<void>(std::move(state)));
    }
    Builder& on_menu_event(MenuEventHandler handler);
    Builder& commands(CommandTable table);
    Builder& setup(SetupHook hook);

    // Claims the single instance (forwarding the command line when another one runs), creates the
    // configured windows hidden and runs the set-up hook. An error when the hook or the start fails.
    [[nodiscard]] std::expected<std::variant<Started, Forwarded>, std::string> build(
        Context context, std::vector<std::string> argv);

    // The plug-ins in the order they were added (for the log and the tests).
    const std::vector<std::string>& plugins() const;

  private:
    Builder& manage_any(std::type_index type, std::shared_ptr<void> state);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---- managed state -------------------------------------------------------------------------

// The state registered with the builder; panics when the type was never registered.
[[nodiscard]] std::shared_ptr<void> managed_state(const AppCore& core, std::type_index type,
                                                  const char* name);

template <typename T>
T& AppHandle::state() const {
    return *static_cast<T*>(managed_state(*core_, typeid(T), typeid(T).name()).get());
}

}  // namespace tavorin::shell
