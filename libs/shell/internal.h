#pragma once
// Private to the shell's own sources: the GTK application, its windows, dialogs, menus and the script
// bridge share these. Nothing outside libs/shell includes it.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <map>
#include <unordered_map>

#include "shell/app.h"
#include "shell/own_moves.h"
#include "shell/x11_shortcuts.h"

namespace tavorin::shell {

// Shared by the App and every handle: the UI thread's closures go through it.
class AppCore {
  public:
    std::mutex mutex;
    App* app = nullptr;  // null once the loop has ended or the App is gone
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;
    std::unordered_map<std::string, WindowGeometry> geometries;  // by label, kept by the UI thread
    bool updater = false;                                        // the updater service was installed
};

namespace internal {

constexpr std::string_view kWindowTarget = "tavorin_shell::window";
constexpr std::string_view kWebviewTarget = "tavorin_shell::webview";
constexpr std::string_view kShellTarget = "tavorin_shell::app";
constexpr const char* kScheme = "tavorin";
constexpr std::string_view kLocalOrigin = "tavorin://localhost/";

[[nodiscard]] inline bool is_local(std::string_view uri) {
    return uri.starts_with(kLocalOrigin);
}

// The address a window loads for its configured page.
std::string page_url(const std::string& page);

template <typename T>
struct GObjectFree {
    void operator()(T* object) const {
        if (object) {
            g_object_unref(object);
        }
    }
};
template <typename T>
using GOwned = std::unique_ptr<T, GObjectFree<T>>;

// Runs the closure on the UI thread; an error once the loop has ended.
[[nodiscard]] std::expected<void, std::string> post_to(const std::shared_ptr<AppCore>& core,
                                                       std::function<void(App&)> closure);

class GtkApp;

class GtkWindowImpl final : public Window {
  public:
    // related: a view of the app whose web process this one shares; none for the first.
    GtkWindowImpl(GtkApp& app, WindowConfig config, WebKitWebContext* context, WebKitWebView* related);
    ~GtkWindowImpl() override;

    const std::string& label() const override { return config_.label; }
    [[nodiscard]] bool visible() const override;
    void show() override;
    void show_no_activate() override;
    void hide() override;
    void close() override;
    void set_focus() override;
    void set_size(Size size) override;
    void set_position(Point position) override;
    [[nodiscard]] std::optional<Point> outer_position() const override;
    [[nodiscard]] std::optional<Size> outer_size() const override;
    [[nodiscard]] std::optional<Point> client_origin() const override;
    [[nodiscard]] std::optional<Size> inner_size() const override;
    [[nodiscard]] std::optional<double> scale_factor() const override;
    void set_ignore_cursor_events(bool ignore) override;
    void set_shape(std::optional<std::vector<RoundedRect>> boxes) override;
    void set_overlay() override;
    void set_focusable(bool focusable) override;
    void set_closable(bool closable) override { closable_ = closable; }
    void on_event(WindowEventHandler handler) override { handlers_.push_back(std::move(handler)); }
    [[nodiscard]] std::expected<void, std::string> popup_menu(const Menu& menu) override;
    std::uint64_t native_id() const override;

    // The payload is one JSON value as text.
    void emit(const std::string& event, std::string_view payload);
    void start_dragging();
    void fire(const WindowEvent& event);
    [[nodiscard]] bool allows_navigation(std::string_view uri) const {
        return is_local(uri) || uri == page_url(config_.page);
    }
    WebKitWebView* view() const { return view_; }
    // Its page is the agent's own content, and navigation never takes it elsewhere.
    [[nodiscard]] bool shows_local_page() const { return is_local(page_url(config_.page)); }
    GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
    GtkApp& app() { return app_; }
    void forget_widgets() {
        window_ = nullptr;
        view_ = nullptr;
        notice_ = nullptr;
    }

  private:
    // The page's process ended: the page again (it asks for its state itself), at once or after a
    // pause that grows while it keeps ending (AppConfig::page_reload).
    void page_process_ended(const char* why);
    // The pause's notice, counted down, then the page again.
    void reload_tick();
    void load_page();
    void stop_reload_wait();

    double scale_or_one() const;
    // Watches the pointer's buttons until the drag is over, then keeps the window inside the screen.
    void watch_drag_end();
    void keep_inside_work_area();
    void stop_drag_watch();
    // Without a compositing manager the page's clear background shows black: the page is painted white.
    void follow_compositing();
    void apply_shape();
    // Hands the client area's current state to other threads (AppHandle::window_geometry); called
    // wherever it may have changed.
    void publish_geometry();
    // The frame's extents on the screen, logical pixels.
    [[nodiscard]] std::optional<GdkRectangle> frame() const;

    GtkApp& app_;
    WindowConfig config_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::vector<WindowEventHandler> handlers_;
    struct Press {
        int button = 1;
        int x = 0;
        int y = 0;
        guint32 time = GDK_CURRENT_TIME;
    } last_press_;
    OwnMoves own_moves_;
    guint drag_watch_ = 0;
    int ends_in_row_ = 0;  // ends of the page's process, each within `calm` of the load before
    std::optional<std::chrono::steady_clock::time_point> loaded_at_;
    std::chrono::steady_clock::time_point reload_at_;
    guint reload_timer_ = 0;
    GtkWidget* notice_ = nullptr;                    // over the view while it waits for its page
    std::optional<std::vector<RoundedRect>> shape_;  // as the page last gave it
    // The X window that had the keyboard before this one was made focusable; given it back when it is
    // made an overlay again.
    ::Window focus_before_ = 0;
    // The client area's place on the screen as the last configure event gave it, logical pixels: GDK
    // translates each one to root coordinates, so reading it needs no round trip to the X server.
    std::optional<GdkPoint> configured_origin_;
    bool closable_ = true;
};

struct Plugins {
    std::vector<std::string> order;
    bool single_instance = false;
    std::optional<LogConfig> log;
    bool deep_link = false;
    bool file_dialogs = false;
    std::optional<AutostartConfig> autostart;
    bool updater = false;
    std::optional<ShortcutHandler> shortcuts;

    // Installs one service and keeps its place in the order.
    template <typename Slot, typename Value>
    void add(Slot Plugins::*slot, Value value, const char* name) {
        this->*slot = std::move(value);
        order.emplace_back(name);
    }
};

class GtkApp final : public App {
  public:
    GtkApp(std::shared_ptr<AppCore> core, Context context, Plugins plugins, GtkApplication* application);
    ~GtkApp() override;

    [[nodiscard]] AppHandle handle() override { return AppHandle(core_); }
    const AppConfig& config() const override { return context_.config; }

    Window* window(const std::string& label) override;
    [[nodiscard]] std::expected<Window*, std::string> create_window(const WindowConfig& config) override;

    void emit_to(const std::string& label, const std::string& event, json::Json payload) override;
    void emit_to(const std::string& label, const std::string& event, RawJson payload) override;

    [[nodiscard]] std::expected<void, ShortcutError> register_shortcut(const Shortcut& shortcut) override;
    [[nodiscard]] std::expected<void, ShortcutError> unregister_shortcut(const Shortcut& shortcut) override;
    [[nodiscard]] bool is_registered(const Shortcut& shortcut) const override;

    [[nodiscard]] std::expected<void, std::string> register_deep_link_schemes() override;
    void listen_deep_links(DeepLinkHandler handler) override;
    void deliver_links(const std::vector<std::string>& arguments);

    const Autostart& autostart() const override;

    void open_files(const FileDialog& dialog, FileDialogDone done) override;
    void dialog_answered(GtkFileChooserNative* chooser, int response);
    // Dialogs still open when the application goes count as cancelled.
    void close_dialogs();

    [[nodiscard]] std::optional<Point> cursor_position() const override;
    [[nodiscard]] std::optional<Rect> primary_work_area() const override;
    [[nodiscard]] std::optional<Rect> work_area_at(Point point) const override;

    int run() override;
    [[nodiscard]] bool run_until(const std::function<bool()>& done,
                                 std::chrono::milliseconds timeout) override;
    void exit(int code) override;

    // Commands arriving from a page.
    void on_message(GtkWindowImpl& window, JSCValue* value, WebKitScriptMessageReply* message_reply);
    void menu_picked(const std::string& id) {
        if (menu_handler_) {
            menu_handler_(*this, id);
        }
    }
    void window_destroyed(const std::string& label) { windows_.erase(label); }

    MenuEventHandler menu_handler_;
    CommandTable commands_;

  private:
    static void serve(WebKitURISchemeRequest* request, gpointer data);
    void send_event(const std::string& label, const std::string& event, std::string_view payload);

    std::shared_ptr<AppCore> core_;
    Context context_;
    Plugins plugins_;
    GtkApplication* application_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    std::map<std::string, std::unique_ptr<GtkWindowImpl>> windows_;
    std::optional<Autostart> autostart_;
    std::map<GtkFileChooserNative*, FileDialogDone> dialogs_;
    std::unique_ptr<x11::ShortcutGrabs> grabs_;
    DeepLinkHandler deep_link_handler_;
    std::vector<std::string> queued_links_;
    bool exiting_ = false;
    int exit_code_ = 0;
};

// ---- script bridge -------------------------------------------------------------------------

// A content manager that gives local frames the script interface and delivers their messages to the
// window's application.
WebKitUserContentManager* new_agent_content(GtkWindowImpl& window);

}  // namespace internal
}  // namespace tavorin::shell
