/*
 * Runs the agent's desktop shell on GTK and WebKitGTK: it opens windows, serves their pages from
 * the context's assets and carries commands and events between pages and program. Builder::build
 * gathers the services, hands over to a running instance if there is one, and otherwise makes the
 * GtkApp that owns the windows. A page's call goes from the injected script through on_message to
 * the command table, and its answer returns through Reply. Other threads reach the UI thread by
 * posting through AppCore, whose mutex guards the App pointer.
 */
#include "shell/app.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <unordered_map>

#include "core/base64.h"
#include "core/log.h"
#include "shell/deep_link.h"
#include "shell/x11_shortcuts.h"

namespace tavorin::shell {

// Shared by the App and every handle: the UI thread's closures go through it.
class AppCore {
  public:
    // Guards `app`. Closures must not run while it is held: they may post again, and post_to takes
    // the same lock, which is not recursive.
    std::mutex mutex;
    App* app = nullptr;  // null once the loop has ended or the App is gone
    // Filled in Builder::build before the core is shared and only read here afterwards;
    // managed_state therefore takes no lock.
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;
};

namespace {

constexpr std::string_view kWindowTarget = "tavorin_shell::window";
constexpr std::string_view kWebviewTarget = "tavorin_shell::webview";
constexpr std::string_view kShellTarget = "tavorin_shell::app";
constexpr const char* kScheme = "tavorin";
constexpr std::string_view kLocalOrigin = "tavorin://localhost/";

bool is_local(std::string_view uri) {
    return uri.starts_with(kLocalOrigin);
}

std::string page_url(const std::string& page) {
    // Absolute only when a scheme comes first ("page.html?next=http://..." is a relative page).
    std::size_t mark = page.find_first_of(":/?#");
    if (mark != std::string::npos && mark > 0 && page.compare(mark, 3, "://") == 0) {
        return page;
    }
    return std::string(kLocalOrigin) + (page.starts_with("/") ? page.substr(1) : page);
}

// The script interface of the pages; it exists only in local content (the user script's allow list),
// and the handler checks the page again.
constexpr const char* kAgentScript = R"js((() => {
  if (window.agent) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.agent;
  if (!handler) return;
  const listeners = new Map();
  const toBuffer = (base64) => Uint8Array.from(atob(base64), (c) => c.charCodeAt(0)).buffer;
  const agent = {
    invoke(name, args) {
      return handler
        .postMessage({ kind: 'invoke', command: String(name), args: args === undefined ? {} : args })
        .then(
          (answer) => (answer.bytes !== undefined ? toBuffer(answer.bytes) : answer.value),
          (error) => {
            throw error && error.message !== undefined ? error.message : String(error);
          });
    },
    listen(event, callback) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(callback);
      return () => listeners.get(name).delete(callback);
    },
    startDragging() {
      return handler.postMessage({ kind: 'drag' });
    },
  };
  Object.defineProperty(window, 'agent', { value: Object.freeze(agent) });
  Object.defineProperty(window, '__agentDispatch', {
    value: (event, payload) => {
      for (const callback of [...(listeners.get(event) || [])]) {
        try { callback(payload); } catch (error) { console.error(error); }
      }
    },
  });
})();)js";

// The local files of a dropped URI list, in order; other URIs and files of other hosts are left out.
std::vector<std::string> local_paths(GtkSelectionData* data) {
    std::vector<std::string> paths;
    gchar** uris = gtk_selection_data_get_uris(data);
    if (!uris) {
        return paths;
    }
    std::size_t skipped = 0;
    for (gchar** uri = uris; *uri; ++uri) {
        gchar* host = nullptr;
        gchar* path = g_filename_from_uri(*uri, &host, nullptr);
        bool here =
            !host || g_ascii_strcasecmp(host, "localhost") == 0 || g_strcmp0(host, g_get_host_name()) == 0;
        if (path && here) {
            paths.emplace_back(path);
        } else {
            ++skipped;
        }
        // Both are freed for skipped items too; g_free accepts null.
        g_free(path);
        g_free(host);
    }
    g_strfreev(uris);
    if (skipped > 0) {
        log::info(kWindowTarget, "drop: {} item(s) that are not local files left out", skipped);
    }
    return paths;
}

template <typename T>
struct GObjectFree {
    // Drops one reference instead of deleting, so an object that WebKit has referenced for itself
    // lives on after the GOwned goes.
    void operator()(T* object) const {
        if (object) {
            g_object_unref(object);
        }
    }
};
template <typename T>
using GOwned = std::unique_ptr<T, GObjectFree<T>>;

// Closure posted to the UI thread.
struct Posted {
    // Weak, so that a closure still waiting in the queue does not keep the core and its states
    // alive.
    std::weak_ptr<AppCore> core;
    std::function<void(App&)> closure;
};

// Looks the App up when the closure's turn comes, not when it was posted: the loop may have ended
// in between, and then the closure is dropped without running.
gboolean run_posted(gpointer data) {
    auto* posted = static_cast<Posted*>(data);
    if (auto core = posted->core.lock()) {
        App* app = nullptr;
        {
            std::lock_guard lock(core->mutex);
            // Only the pointer is copied under the lock. The closure runs after the lock is
            // released, so it can post further closures without a deadlock.
            app = core->app;
        }
        if (app) {
            posted->closure(*app);
        }
    }
    return G_SOURCE_REMOVE;
}

// GLib calls this when the source goes, whether or not run_posted ran, so the closure and what it
// captured are released in both cases.
void free_posted(gpointer data) {
    delete static_cast<Posted*>(data);
}

// Can be called from any thread. Success means that the closure is queued, not that it has run:
// the loop may still end before its turn. Two calls to it from one thread are queued in that
// order.
std::expected<void, std::string> post_to(const std::shared_ptr<AppCore>& core,
                                         std::function<void(App&)> closure) {
    if (!core) {
        return std::unexpected("no application");
    }
    // Attached under the lock that the end of the loop takes, so a post either reports that end or
    // is attached before it.
    std::lock_guard lock(core->mutex);
    if (!core->app) {
        return std::unexpected("the UI loop has ended");
    }
    // An idle source, not g_main_context_invoke: that one runs the closure on the calling thread when
    // the loop happens to be idle.
    GSource* source = g_idle_source_new();
    // Idle sources start at a lower priority, behind redrawing; at the default one a busy window
    // does not hold posted closures back.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, new Posted{core, std::move(closure)}, free_posted);
    g_source_attach(source, g_main_context_default());
    // The main context took its own reference when the source was attached; this gives up the
    // creator's.
    g_source_unref(source);
    return {};
}

}  // namespace

// Asking for a type that was not given to Builder::manage_any is a programming error and panics,
// so callers get no null. `name` serves the message only.
std::shared_ptr<void> managed_state(const AppCore& core, std::type_index type, const char* name) {
    auto found = core.states.find(type);
    if (found == core.states.end()) {
        panic(fmt::format("state not managed: {}", name));
    }
    return found->second;
}

// ---- replies -------------------------------------------------------------------------------

struct Reply::State {
    struct Answer {
        enum class Kind { Value, Bytes, Error } kind;
        json::Json value;
        std::string data;
    };
    std::weak_ptr<AppCore> core;
    // Decides which of several answers counts, also when they come from different threads.
    std::atomic<bool> answered{false};
    // This and `context` are references taken in on_message. Whoever answers first moves them into
    // the closure that releases them.
    WebKitScriptMessageReply* reply = nullptr;  // released on the UI thread
    JSCContext* context = nullptr;

    void answer(Answer answer) {
        // The exchange lets exactly one caller through. Later answers are ignored without a
        // message, so a command may report an error after a success without harm to the page.
        if (answered.exchange(true)) {
            return;
        }
        // The closure may run after this State is destroyed, so it takes the two pointers and the
        // answer with it and does not capture `this`.
        WebKitScriptMessageReply* message_reply = std::exchange(reply, nullptr);
        JSCContext* js = std::exchange(context, nullptr);
        auto deliver = [message_reply, js, answer = std::move(answer)](App&) {
            switch (answer.kind) {
                case Answer::Kind::Value:
                case Answer::Kind::Bytes: {
                    // Bytes travel as Base64 and become an ArrayBuffer in the page's own realm.
                    json::Json wrapped = answer.kind == Answer::Kind::Value
                                             ? json::Json{{"value", answer.value}}
                                             : json::Json{{"bytes", base64::encode(answer.data)}};
                    // The wrapper's key tells the page script what it got: {"value": 5} resolves
                    // to 5, while {"bytes": "QUI="} is decoded into an ArrayBuffer of the two
                    // bytes "AB".
                    std::string text = json::compact(wrapped);
                    GOwned<JSCValue> value(jsc_value_new_from_json(js, text.c_str()));
                    webkit_script_message_reply_return_value(message_reply, value.get());
                    break;
                }
                case Answer::Kind::Error:
                    webkit_script_message_reply_return_error_message(message_reply, answer.data.c_str());
                    break;
            }
            // Released here because this closure runs on the UI thread, whichever thread gave the
            // answer.
            webkit_script_message_reply_unref(message_reply);
            g_object_unref(js);
        };
        if (!post_to(core.lock(), deliver)) {
            // The loop is gone: the page goes with it; the two references stay with the process.
            log::debug(kWebviewTarget, "command answered after the loop ended");
        }
    }

    // Runs when the last copy of the Reply goes. A command that drops its Reply unanswered would
    // otherwise leave the page's promise pending for good; this settles it with an error.
    ~State() {
        if (!answered) {
            answer({Answer::Kind::Error, nullptr, "the command gave no answer"});
        }
    }
};

// Copies of a Reply share one State, so an answer through one copy settles them all.
void Reply::ok(json::Json value) const {
    state_->answer({State::Answer::Kind::Value, std::move(value), {}});
}
void Reply::bytes(std::string data) const {
    state_->answer({State::Answer::Kind::Bytes, nullptr, std::move(data)});
}
void Reply::error(std::string text) const {
    state_->answer({State::Answer::Kind::Error, nullptr, std::move(text)});
}
// True as soon as an answer has been claimed, which can be before the page receives it.
bool Reply::answered() const {
    return state_->answered;
}

// ---- handles -------------------------------------------------------------------------------

std::expected<void, std::string> AppHandle::post(std::function<void(App&)> closure) const {
    return post_to(core_, std::move(closure));
}

// The label, event and payload travel by value, because the closure runs later on the UI thread. A
// failed post is only logged: with the loop ended there is no page left to receive the event.
void AppHandle::emit_to(const std::string& label, const std::string& event, json::Json payload) const {
    auto posted =
        post([label, event, payload = std::move(payload)](App& app) { app.emit_to(label, event, payload); });
    if (!posted) {
        log::debug(kShellTarget, "event {} not sent: {}", event, posted.error());
    }
}

// Goes through the queue because App::exit writes plain members that belong to the UI thread. Once
// the loop has ended it does nothing.
void AppHandle::exit(int code) const {
    (void)post([code](App& app) { app.exit(code); });
}

// ---- the GTK application -------------------------------------------------------------------

namespace {

class GtkApp;

// One top-level window with one web view, owned by GtkApp under its label. It ends in one of two
// ways: GTK destroys the widget and the "destroy" handler removes this object, or the object is
// deleted first and its destructor destroys the widget. Positions and sizes are reported
// multiplied by the scale factor, while the setters take GTK's unscaled units.
class GtkWindowImpl final : public Window {
  public:
    GtkWindowImpl(GtkApp& app, WindowConfig config, WebKitWebContext* context);
    ~GtkWindowImpl() override;

    const std::string& label() const override { return config_.label; }
    bool visible() const override { return window_ && gtk_widget_get_visible(window_); }
    void show() override {
        // Set before showing, because it is consulted when the window is mapped; it also undoes
        // the FALSE that show_no_activate leaves behind.
        gtk_window_set_focus_on_map(GTK_WINDOW(window_), TRUE);
        gtk_widget_show(window_);
        gtk_window_present(GTK_WINDOW(window_));
    }
    void show_no_activate() override {
        gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
        // Without the focus the window could appear behind others. The setting remains in force
        // after a later show().
        gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
        gtk_widget_show(window_);
    }
    void hide() override { gtk_widget_hide(window_); }
    void close() override;
    void set_focus() override { gtk_window_present(GTK_WINDOW(window_)); }
    void set_size(Size size) override {
        // Rounds to the nearest whole unit: 300.4 gives 300 and 300.6 gives 301.
        int width = static_cast<int>(size.width + 0.5);
        int height = static_cast<int>(size.height + 0.5);
        // Not resizable by the user: the requested size is the window's size.
        gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
        // The view's size request is the smallest size the window can take, so it is set first;
        // with an older, larger request still in force the window could not shrink.
        gtk_window_resize(GTK_WINDOW(window_), width, height);
    }
    void set_position(Point position) override {
        // Fractions are cut off. The position is in unscaled units: at a scale of 2, a window
        // moved to x = 100 is reported by outer_position at 200.
        gtk_window_move(GTK_WINDOW(window_), static_cast<int>(position.x), static_cast<int>(position.y));
    }
    std::optional<Point> outer_position() const override {
        GdkWindow* native = gtk_widget_get_window(window_);
        if (!native) {
            return std::nullopt;
        }
        GdkRectangle frame{};
        // The frame extents include the window manager's title bar and borders; client_origin
        // gives the corner of the content instead.
        gdk_window_get_frame_extents(native, &frame);
        double scale = scale_or_one();
        return Point{frame.x * scale, frame.y * scale};
    }
    std::optional<Size> outer_size() const override {
        GdkWindow* native = gtk_widget_get_window(window_);
        // There is no native window before the widget is realized; the constructor realizes it, so
        // the answer is available while the window is still hidden.
        if (!native) {
            return std::nullopt;
        }
        GdkRectangle frame{};
        gdk_window_get_frame_extents(native, &frame);
        double scale = scale_or_one();
        return Size{frame.width * scale, frame.height * scale};
    }
    std::optional<Point> client_origin() const override {
        GdkWindow* native = gtk_widget_get_window(window_);
        if (!native) {
            return std::nullopt;
        }
        int x = 0;
        int y = 0;
        gdk_window_get_origin(native, &x, &y);
        double scale = scale_or_one();
        return Point{x * scale, y * scale};
    }
    std::optional<Size> inner_size() const override {
        int width = 0;
        int height = 0;
        // GTK's size leaves out the window manager's decorations, which outer_size includes.
        gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
        double scale = scale_or_one();
        return Size{width * scale, height * scale};
    }
    std::optional<double> scale_factor() const override {
        return static_cast<double>(gtk_widget_get_scale_factor(window_));
    }
    void set_ignore_cursor_events(bool ignore) override {
        if (ignore) {
            // An empty input shape lets pointer events pass to whatever lies below the window. The
            // null region in the other branch gives the whole window its input back.
            cairo_region_t* empty = cairo_region_create();
            gtk_widget_input_shape_combine_region(window_, empty);
            cairo_region_destroy(empty);
        } else {
            gtk_widget_input_shape_combine_region(window_, nullptr);
        }
    }
    void set_overlay() override {
        GtkWindow* window = GTK_WINDOW(window_);
        gtk_window_set_keep_above(window, TRUE);
        gtk_window_set_skip_taskbar_hint(window, TRUE);
        gtk_window_set_skip_pager_hint(window, TRUE);
        // With this and focus_on_map both off, the overlay can be shown and clicked while the
        // user's own window keeps the keyboard. set_focusable(true) takes the first of the two
        // back.
        gtk_window_set_accept_focus(window, FALSE);
        gtk_window_set_focus_on_map(window, FALSE);
    }
    void set_focusable(bool focusable) override {
        gtk_window_set_accept_focus(GTK_WINDOW(window_), focusable ? TRUE : FALSE);
        if (focusable) {
            gtk_window_present(GTK_WINDOW(window_));
        }
    }
    // Handlers add up and run in the order of registration; none replaces another.
    void on_event(WindowEventHandler handler) override { handlers_.push_back(std::move(handler)); }
    std::expected<void, std::string> popup_menu(const Menu& menu) override;
    std::uint64_t native_id() const override {
        GdkWindow* native = gtk_widget_get_window(window_);
        // 0 stands for no X11 window, so callers must test for it before using the id.
        return native && GDK_IS_X11_WINDOW(native) ? GDK_WINDOW_XID(native) : 0;
    }

    void emit(const std::string& event, const json::Json& payload);
    void start_dragging();
    void fire(const WindowEvent& event);
    bool allows_navigation(std::string_view uri) const {
        // The configured page may be an absolute address, which page_url leaves unchanged; then
        // exactly that address is allowed besides local content. Being allowed to load gives it no
        // commands or events: on_message and emit test for local content themselves.
        return is_local(uri) || uri == page_url(config_.page);
    }
    WebKitWebView* view() const { return view_; }
    GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
    GtkApp& app() { return app_; }
    // Called while GTK is destroying the widgets. With the pointers null, close, emit,
    // start_dragging and the destructor leave the dying widgets alone.
    void forget_widgets() {
        window_ = nullptr;
        view_ = nullptr;
    }

  private:
    double scale_or_one() const {
        int scale = gtk_widget_get_scale_factor(window_);
        return scale > 0 ? scale : 1.0;
    }

    GtkApp& app_;
    WindowConfig config_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::vector<WindowEventHandler> handlers_;
    // The latest press in the view. A drag is asked for by a message from the page, which carries
    // no GDK event, yet the window manager needs the button, position and time of the press.
    struct Press {
        int button = 1;
        int x = 0;
        int y = 0;
        guint32 time = GDK_CURRENT_TIME;
    } last_press_;
    std::vector<gulong> signals_;
};

struct Plugins {
    // The names in the order of installation, as Builder::plugins returns them.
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
        // `slot` points to the member for the service. Installing the same service twice replaces
        // its value but lists its name twice.
        this->*slot = std::move(value);
        order.emplace_back(name);
    }
};

// The application on the UI thread; its methods are meant to be called there, and other threads go
// through an AppHandle. The constructor publishes the object in the core and the destructor
// withdraws it, which is what makes posting to it possible and ends it.
class GtkApp final : public App {
  public:
    GtkApp(std::shared_ptr<AppCore> core, Context context, Plugins plugins, GtkApplication* application)
        : core_(std::move(core)),
          context_(std::move(context)),
          plugins_(std::move(plugins)),
          application_(application) {
        if (plugins_.autostart) {
            autostart_.emplace(*plugins_.autostart);
        }
        if (plugins_.shortcuts) {
            // Exists only when a shortcut handler was installed; the shortcut methods test for
            // null and answer Unsupported or false.
            grabs_ =
                std::make_unique<x11::ShortcutGrabs>([this](const Shortcut& shortcut, ShortcutState state) {
                    (*plugins_.shortcuts)(*this, shortcut, state);
                });
        }
        web_context_ = webkit_web_context_new();
        // `serve` receives this object as a plain pointer, so the windows that load through the
        // context must be gone before the object is.
        webkit_web_context_register_uri_scheme(web_context_, kScheme, serve, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
        // Keeps WebKit from treating resources of this scheme as mixed content.
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        // Publishing comes last: from here on other threads can post closures, and these expect a
        // finished object.
        std::lock_guard lock(core_->mutex);
        core_->app = this;
    }

    ~GtkApp() override {
        {
            // Withdrawn first, so that closures still queued find no App, also during the
            // iterations at the end of this destructor.
            std::lock_guard lock(core_->mutex);
            core_->app = nullptr;
        }
        // Before the windows go, because the dialogs may have one as their parent and their
        // callbacks may still look windows up.
        close_dialogs();
        grabs_.reset();
        // Each window's destructor disconnects its "destroy" handler first, so window_destroyed
        // does not erase from the map while it is being cleared.
        windows_.clear();
        if (web_context_) {
            g_object_unref(web_context_);
        }
        if (application_) {
            // Matches the g_application_hold in Builder::build.
            g_application_release(G_APPLICATION(application_));
            g_object_unref(application_);
        }
        // Let WebKit and GTK finish what the destruction queued.
        for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
    }

    AppHandle handle() override { return AppHandle(core_); }
    const AppConfig& config() const override { return context_.config; }

    Window* window(const std::string& label) override {
        // The pointer is borrowed from the map and ends with the window; look it up again by label
        // instead of keeping it.
        auto found = windows_.find(label);
        return found == windows_.end() ? nullptr : found->second.get();
    }

    std::expected<Window*, std::string> create_window(const WindowConfig& config) override {
        // Tested before the window is built, so a duplicate label creates no widgets and the
        // existing window is left as it was.
        if (windows_.contains(config.label)) {
            return std::unexpected(fmt::format("a window labelled {} exists", config.label));
        }
        auto window = std::make_unique<GtkWindowImpl>(*this, config, web_context_);
        Window* raw = window.get();
        windows_.emplace(config.label, std::move(window));
        return raw;
    }

    void emit_to(const std::string& label, const std::string& event, json::Json payload) override {
        auto found = windows_.find(label);
        if (found == windows_.end()) {
            log::debug(kShellTarget, "event {}: no window {}", event, label);
            return;
        }
        found->second->emit(event, payload);
    }

    std::expected<void, ShortcutError> register_shortcut(const Shortcut& shortcut) override {
        if (!grabs_) {
            return std::unexpected(
                ShortcutError{ShortcutError::Kind::Unsupported, "global shortcuts not installed"});
        }
        return grabs_->grab(shortcut);
    }
    std::expected<void, ShortcutError> unregister_shortcut(const Shortcut& shortcut) override {
        if (!grabs_) {
            return std::unexpected(
                ShortcutError{ShortcutError::Kind::Unsupported, "global shortcuts not installed"});
        }
        return grabs_->ungrab(shortcut);
    }
    bool is_registered(const Shortcut& shortcut) const override {
        return grabs_ && grabs_->grabbed(shortcut);
    }

    std::expected<void, std::string> register_deep_link_schemes() override {
        if (!plugins_.deep_link) {
            return std::unexpected("deep links not installed");
        }
        // The identifier names the desktop file: "org.example.agent" gives
        // "org.example.agent.desktop".
        return deep_link::register_schemes(
            {.desktop_id = context_.config.identifier + ".desktop", .app_name = context_.config.product_name},
            context_.config.deep_link_schemes);
    }

    void listen_deep_links(DeepLinkHandler handler) override {
        deep_link_handler_ = std::move(handler);
        if (!queued_links_.empty()) {
            // Links that came before there was a handler are handed over in one call. The queue is
            // emptied first, so a handler that registers again does not receive them twice.
            auto links = std::exchange(queued_links_, {});
            deep_link_handler_(*this, links);
        }
    }

    // Takes arguments without the program name, from this process's own command line or from one
    // forwarded by a second start. Only those that links_of picks for the configured schemes go
    // on.
    void deliver_links(const std::vector<std::string>& arguments) {
        if (!plugins_.deep_link) {
            return;
        }
        std::vector<std::string> links = deep_link::links_of(arguments, context_.config.deep_link_schemes);
        if (links.empty()) {
            return;
        }
        if (!deep_link_handler_) {
            queued_links_.insert(queued_links_.end(), links.begin(), links.end());
            return;
        }
        deep_link_handler_(*this, links);
    }

    const Autostart& autostart() const override {
        if (!autostart_) {
            panic("state not managed: the start-at-log-on service was not installed");
        }
        return *autostart_;
    }

    void open_files(const FileDialog& dialog, FileDialogDone done) override;
    void dialog_answered(GtkFileChooserNative* chooser, int response);
    // Dialogs still open when the application goes count as cancelled.
    void close_dialogs();

    std::optional<Point> cursor_position() const override {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) {
            return std::nullopt;
        }
        int x = 0;
        int y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // GDK reports unscaled units, so the scale of the monitor under the pointer is applied:
        // (640, 400) at a scale of 2 becomes (1280, 800), the same units as outer_position.
        GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
        double scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
        return Point{x * scale, y * scale};
    }

    std::optional<Rect> primary_work_area() const override {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) {
            return std::nullopt;
        }
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        // X11 may have no monitor marked as primary; the first one stands in for it.
        if (!monitor && gdk_display_get_n_monitors(display) > 0) {
            monitor = gdk_display_get_monitor(display, 0);
        }
        if (!monitor) {
            return std::nullopt;
        }
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        double scale = gdk_monitor_get_scale_factor(monitor);
        return Rect{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
    }

    int run() override {
        // Clears an exit asked for before the loop started; only a call made while it runs ends
        // it.
        exiting_ = false;
        while (!exiting_) {
            // TRUE makes it sleep until a source is ready, so waiting costs no processor time;
            // exit wakes it.
            g_main_context_iteration(nullptr, TRUE);
        }
        {
            std::lock_guard lock(core_->mutex);
            // From here post_to reports the end of the loop, and closures queued earlier are
            // dropped when their turn comes.
            core_->app = nullptr;
        }
        return exit_code_;
    }

    // Turns the loop until `done` holds, and tells whether it did. The condition is tested before
    // the deadline, so a timeout of zero still tests it once. Unlike run, it leaves the App
    // published, and it does not react to exit.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) override {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            // Wakes at least every 10 ms so the deadline is kept without events.
            guint tick = g_timeout_add(
                10, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr);
            g_main_context_iteration(nullptr, TRUE);
            // When another source woke the loop, the timer is still waiting and is removed, or one
            // would pile up with each turn. When the timer itself fired, the lookup finds nothing.
            if (GSource* pending = g_main_context_find_source_by_id(nullptr, tick)) {
                g_source_destroy(pending);
            }
        }
        return true;
    }

    void exit(int code) override {
        exit_code_ = code;
        exiting_ = true;
        // Ends an iteration that is sleeping, so that run sees the flag at once.
        g_main_context_wakeup(nullptr);
    }

    // Commands arriving from a page.
    void on_message(GtkWindowImpl& window, JSCValue* value, WebKitScriptMessageReply* message_reply);
    void menu_picked(const std::string& id) {
        if (menu_handler_) {
            menu_handler_(*this, id);
        }
    }
    // Deletes the window object; the caller must not touch it afterwards.
    void window_destroyed(const std::string& label) { windows_.erase(label); }

    MenuEventHandler menu_handler_;
    CommandTable commands_;

  private:
    static void serve(WebKitURISchemeRequest* request, gpointer data);

    std::shared_ptr<AppCore> core_;
    Context context_;
    Plugins plugins_;
    GtkApplication* application_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    std::map<std::string, std::unique_ptr<GtkWindowImpl>> windows_;
    std::optional<Autostart> autostart_;
    // The dialogs still open. Taking an entry out claims its callback, so each callback is called
    // once, by the answer or by close_dialogs.
    std::map<GtkFileChooserNative*, FileDialogDone> dialogs_;
    std::unique_ptr<x11::ShortcutGrabs> grabs_;
    DeepLinkHandler deep_link_handler_;
    std::vector<std::string> queued_links_;
    bool exiting_ = false;
    int exit_code_ = 0;
};

void GtkApp::serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* app = static_cast<GtkApp*>(data);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // The request's path has no query, so "page.html?x=1" finds the asset for "/page.html". An
    // address of this scheme under another host finds none and gets the 404 below, as does an
    // asset that cannot be decompressed.
    const assets::Asset* asset = is_local(uri) && path ? assets::find(app->context_.assets, path) : nullptr;
    std::optional<std::string> plain = asset ? assets::decompress(*asset) : std::nullopt;
    if (!plain) {
        log::warn(kWebviewTarget, "webview: no asset for {}", path ? path : "?");
        GOwned<GInputStream> empty(g_memory_input_stream_new());
        GOwned<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(empty.get(), 0));
        webkit_uri_scheme_response_set_status(response.get(), 404, "Not Found");
        webkit_uri_scheme_response_set_content_type(response.get(), "text/plain");
        webkit_uri_scheme_request_finish_with_response(request, response.get());
        return;
    }
    auto length = static_cast<gint64>(plain->size());
    // Copies the content, because WebKit may read the stream after this function has returned and
    // `plain` is gone.
    GBytes* bytes = g_bytes_new(plain->data(), plain->size());
    GOwned<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GOwned<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    std::string type(assets::mime_type(asset->key));
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Checks and dispatches one message from a page. The Reply is made before any check, so each way
// out answers the page, if only through the State's destructor.
void GtkApp::on_message(GtkWindowImpl& window, JSCValue* value, WebKitScriptMessageReply* message_reply) {
    auto state = std::make_shared<Reply::State>();
    state->core = core_;
    // WebKit's own references last only for the signal. These extra ones let a command answer
    // later and from another thread.
    state->reply = webkit_script_message_reply_ref(message_reply);
    state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    Reply reply(state);

    const char* current = webkit_web_view_get_uri(window.view());
    if (!current || !is_local(current)) {
        log::warn(kWebviewTarget, "webview: command refused from a page outside the agent's content");
        reply.error("refused: the page is not local content");
        return;
    }
    char* text = jsc_value_to_json(value, 0);
    // Text that is missing or does not parse is meant to end as a non-object, which leaves `kind`
    // empty and is answered with "malformed command".
    json::Json message = json::parse_or_null(text ? text : "");
    g_free(text);
    std::string kind = message.is_object() ? json::string_or(message, "kind") : "";
    if (kind == "drag") {
        window.start_dragging();
        reply.ok();
        return;
    }
    if (kind != "invoke" || !message.contains("command") || !message["command"].is_string()) {
        reply.error("malformed command");
        return;
    }
    // Missing or null arguments become an empty object, so commands can rely on getting an object;
    // an array or a plain number is refused just below.
    Call call{message["command"].get<std::string>(), json::Json::object(), window.label()};
    if (message.contains("args") && !message["args"].is_null()) {
        if (!message["args"].is_object()) {
            reply.error("the arguments must be one JSON object");
            return;
        }
        call.args = message["args"];
    }
    // True means that the command was known and has taken over the answer, which it may give later
    // through a copy of the reply. False lets the line below answer for it.
    if (commands_ && commands_(*this, call, reply)) {
        return;
    }
    reply.error(fmt::format("unknown command: {}", call.command));
}

// Returns at once; the chosen files come later through `done`. Without the installed service
// `done` is called before the return, with no files, so callers must be ready for both.
void GtkApp::open_files(const FileDialog& dialog, FileDialogDone done) {
    if (!plugins_.file_dialogs) {
        log::warn(kShellTarget, "file dialog not opened: the service was not installed");
        done({});
        return;
    }
    auto parent = windows_.find(dialog.window);
    // An unknown or empty label gives a dialog without a parent instead of an error.
    GtkWindow* transient = parent == windows_.end() ? nullptr : parent->second->gtk_window();
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        dialog.title.c_str(), transient, GTK_FILE_CHOOSER_ACTION_OPEN, "_Ouvrir", "_Annuler");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), dialog.multiple);
    if (!dialog.extensions.empty()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, dialog.filter_name.c_str());
        for (const std::string& extension : dialog.extensions) {
            // Each letter becomes a pair: "pdf" gives "*.[pP][dD][fF]", which matches "A.PDF" and
            // "a.Pdf".
            std::string pattern = "*.";
            for (char c : extension) {
                // Matches the extension in either case.
                pattern += fmt::format("[{}{}]", static_cast<char>(g_ascii_tolower(c)),
                                       static_cast<char>(g_ascii_toupper(c)));
            }
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    // Entered before the dialog is shown, so that the answer finds its callback.
    dialogs_.emplace(chooser, std::move(done));
    g_signal_connect(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
            static_cast<GtkApp*>(data)->dialog_answered(GTK_FILE_CHOOSER_NATIVE(native), response);
        }),
        this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkApp::dialog_answered(GtkFileChooserNative* chooser, int response) {
    auto found = dialogs_.find(chooser);
    if (found == dialogs_.end()) {
        return;  // answered already
    }
    // Taken out of the map before it is called: the callback may open another dialog, and a second
    // response finds nothing to answer.
    FileDialogDone done = std::move(found->second);
    dialogs_.erase(found);
    std::vector<std::filesystem::path> files;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* list = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(chooser));
        for (GSList* item = list; item; item = item->next) {
            if (char* path = g_file_get_path(G_FILE(item->data))) {
                files.emplace_back(path);
                g_free(path);
            } else {
                log::warn(kShellTarget, "file dialog: a file without a local path left out");
            }
        }
        g_slist_free_full(list, g_object_unref);
    }
    // After this no further response of the chooser reaches the App, even while it waits for the
    // idle call below to release it.
    g_signal_handlers_disconnect_by_data(chooser, this);
    // Not inside its own signal: the chooser goes once the emission is over.
    g_idle_add(
        +[](gpointer object) {
            g_object_unref(object);
            return G_SOURCE_REMOVE;
        },
        chooser);
    // A cancelled dialog gives an empty list, like one whose files all lacked a local path.
    done(std::move(files));
}

void GtkApp::close_dialogs() {
    // Reads the first entry anew each time rather than iterating, because `done` may change the
    // map.
    while (!dialogs_.empty()) {
        GtkFileChooserNative* chooser = dialogs_.begin()->first;
        FileDialogDone done = std::move(dialogs_.begin()->second);
        dialogs_.erase(dialogs_.begin());
        g_signal_handlers_disconnect_by_data(chooser, this);
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser));
        g_object_unref(chooser);
        done({});
    }
}

// ---- window --------------------------------------------------------------------------------

GtkWindowImpl::GtkWindowImpl(GtkApp& app, WindowConfig config, WebKitWebContext* context)
    : app_(app), config_(std::move(config)) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    if (!config_.title.empty()) {
        gtk_window_set_title(window, config_.title.c_str());
    }
    gtk_window_set_decorated(window, config_.decorations);
    gtk_window_set_keep_above(window, config_.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, config_.skip_taskbar);
    gtk_window_set_skip_pager_hint(window, config_.skip_taskbar);
    gtk_window_set_resizable(window, config_.resizable);
    // These settings are only the start: set_focusable, set_overlay and the show methods change
    // them later.
    gtk_window_set_accept_focus(window, config_.focusable);
    gtk_window_set_focus_on_map(window, config_.focus);
    gtk_window_set_default_size(window, config_.width, config_.height);
    if (config_.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window_);
        // The visual must be chosen before the window is realized. Without an RGBA visual, the
        // default one stays and the window cannot be see-through.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
            gtk_widget_set_visual(window_, visual);
        }
        // Stops GTK from painting the theme's background, which would cover the transparency; the
        // view's own background is cleared further down.
        gtk_widget_set_app_paintable(window_, TRUE);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Must agree with kLocalOrigin, or local pages would lose `window.agent`.
    const char* allow[] = {"tavorin://localhost/*", nullptr};
    // Injected at the start of the document, so `window.agent` exists before the page's own
    // scripts run.
    WebKitUserScript* script =
        webkit_user_script_new(kAgentScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // The name "agent" has to be the same in three places: here, in the signal's detail below and
    // in the injected script's messageHandlers lookup.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "agent", nullptr);
    signals_.push_back(
        g_signal_connect(content, "script-message-with-reply-received::agent",
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                        WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                             auto* self = static_cast<GtkWindowImpl*>(data);
                             self->app_.on_message(*self, value, reply);
                             // Tells WebKit that the reply is taken care of, even if the answer
                             // comes later.
                             return TRUE;
                         }),
                         this));

    // The context and the content manager can only be set at construction, hence g_object_new with
    // properties.
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    // The view holds its own reference, and the content manager now lives as long as the view.
    g_object_unref(content);
    if (config_.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    }
    gtk_widget_set_size_request(GTK_WIDGET(view_), config_.width, config_.height);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    g_signal_connect(
        view_, "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer data) -> gboolean {
            auto* self = static_cast<GtkWindowImpl*>(data);
            if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
                // Leaves decisions about responses to WebKit; only where the view may go is
                // decided here.
                return FALSE;
            }
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // Requests for a new window have another type and are refused even when their address
            // is local.
            if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
                self->allows_navigation(uri)) {
                webkit_policy_decision_use(decision);
                return TRUE;
            }
            log::warn(kWebviewTarget, "webview: navigation away from the agent's pages refused");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }),
        this);
    // New windows are never opened by a page.
    g_signal_connect(
        view_, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
        nullptr);
    g_signal_connect(view_, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
                         auto* self = static_cast<GtkWindowImpl*>(data);
                         self->last_press_.button = static_cast<int>(event->button);
                         self->last_press_.x = static_cast<int>(event->x_root);
                         self->last_press_.y = static_cast<int>(event->y_root);
                         self->last_press_.time = event->time;
                         // FALSE passes the press on, so the page still receives its click.
                         return FALSE;
                     }),
                     this);
    // Files dropped go to the window's handlers, never into the page, which would load them.
    gtk_drag_dest_unset(GTK_WIDGET(view_));
    GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
    // Copy only: a move would let the source delete the doctor's file.
    gtk_drag_dest_set(window_, static_cast<GtkDestDefaults>(GTK_DEST_DEFAULT_MOTION | GTK_DEST_DEFAULT_DROP),
                      &uri_list, 1, GDK_ACTION_COPY);
    // The default drop handling requests the data and finishes the drag by itself, so the handler
    // only reads the paths. A drop without a local file fires no event.
    g_signal_connect(window_, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint,
                                    guint, gpointer self) {
                         WindowEvent event{WindowEvent::Kind::FilesDropped};
                         event.paths = local_paths(data);
                         if (!event.paths.empty()) {
                             static_cast<GtkWindowImpl*>(self)->fire(event);
                         }
                     }),
                     this);
    g_signal_connect(
        window_, "configure-event",
        G_CALLBACK(+[](GtkWidget* widget, GdkEventConfigure* event, gpointer data) -> gboolean {
            auto* self = static_cast<GtkWindowImpl*>(data);
            double scale = gtk_widget_get_scale_factor(widget);
            // GTK reports position and size together, so both events are fired each time, even
            // when only one of the two changed. Handlers that do costly work should compare with
            // the previous value.
            self->fire({WindowEvent::Kind::Moved, {event->x * scale, event->y * scale}});
            self->fire({WindowEvent::Kind::Resized, {}, {event->width * scale, event->height * scale}});
            return FALSE;
        }),
        this);
    g_signal_connect(window_, "focus-in-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         static_cast<GtkWindowImpl*>(data)->fire({WindowEvent::Kind::FocusGained});
                         return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "focus-out-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         static_cast<GtkWindowImpl*>(data)->fire({WindowEvent::Kind::FocusLost});
                         return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         static_cast<GtkWindowImpl*>(data)->fire({WindowEvent::Kind::CloseRequested});
                         // FALSE lets GTK go on and destroy the window, so CloseRequested
                         // announces the closing and Destroyed follows it.
                         return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<GtkWindowImpl*>(data);
                         // The widgets are forgotten before the event, so handlers of Destroyed
                         // find a window that is no longer visible and on which close does
                         // nothing.
                         self->forget_widgets();
                         self->fire({WindowEvent::Kind::Destroyed});
                         // A copy, because label() refers to a string inside the object that the
                         // next call deletes.
                         std::string label = self->label();
                         self->app().window_destroyed(label);  // deletes self: nothing of it after this
                     }),
                     this);

    gtk_widget_show(GTK_WIDGET(view_));
    // The native window exists from the start (hidden), so its id and properties can be read.
    gtk_widget_realize(window_);
    // Loading starts after the signals are connected, so the first navigation already passes
    // through the policy handler.
    webkit_web_view_load_uri(view_, page_url(config_.page).c_str());
}

GtkWindowImpl::~GtkWindowImpl() {
    if (window_) {
        GtkWidget* window = std::exchange(window_, nullptr);
        // The handlers go before the widget is destroyed. Otherwise "destroy" would call back into
        // this object and have the App erase it a second time. If GTK destroyed the widget first,
        // window_ is null and nothing is left to do.
        g_signal_handlers_disconnect_by_data(window, this);
        if (view_) {
            g_signal_handlers_disconnect_by_data(view_, this);
            WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
            g_signal_handlers_disconnect_by_data(content, this);
        }
        gtk_widget_destroy(window);
    }
}

// The object is deleted before this returns, so the caller's pointer is no longer valid.
void GtkWindowImpl::close() {
    if (window_) {
        gtk_widget_destroy(window_);  // the destroy handler removes this window
    }
}

void GtkWindowImpl::fire(const WindowEvent& event) {
    // Walks the live list, so a handler must leave both the list and the window in place until it
    // returns.
    for (const WindowEventHandler& handler : handlers_) {
        handler(app_, event);
    }
}

void GtkWindowImpl::emit(const std::string& event, const json::Json& payload) {
    if (!view_) {
        return;
    }
    const char* uri = webkit_web_view_get_uri(view_);
    if (!uri || !is_local(uri)) {
        return;  // events carry the agent's state: never to foreign content
    }
    // Both parts are written as JSON, which quotes the name: the event level with {"v":3} gives
    // __agentDispatch("level", {"v":3}). A page where the script has not run yet has no
    // __agentDispatch, and the event is lost there without an error.
    std::string script = fmt::format("window.__agentDispatch && window.__agentDispatch({}, {});",
                                     json::compact(json::Json(event)), json::compact(payload));
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void GtkWindowImpl::start_dragging() {
    if (window_) {
        // Uses the press kept by the "button-press-event" handler.
        gtk_window_begin_move_drag(GTK_WINDOW(window_), last_press_.button, last_press_.x, last_press_.y,
                                   last_press_.time);
    }
}

std::expected<void, std::string> GtkWindowImpl::popup_menu(const Menu& items) {
    if (!window_ || !gtk_widget_get_realized(window_)) {
        return std::unexpected("the window is gone");
    }
    GtkWidget* menu = gtk_menu_new();
    for (const MenuItem& item : items) {
        GtkWidget* widget = nullptr;
        switch (item.kind) {
            case MenuItem::Kind::Separator:
                widget = gtk_separator_menu_item_new();
                break;
            case MenuItem::Kind::Check:
                widget = gtk_check_menu_item_new_with_label(item.label.c_str());
                // Must come before "activate" is connected: setting the mark emits that signal,
                // and a checked item would be reported as picked while the menu is being built.
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
                break;
            case MenuItem::Kind::Item:
                widget = gtk_menu_item_new_with_label(item.label.c_str());
                break;
        }
        if (item.kind != MenuItem::Kind::Separator) {
            gtk_widget_set_sensitive(widget, item.enabled);
            // The widget owns this copy of the id and frees it, so a pick can still read it after
            // `items` is gone.
            g_object_set_data_full(G_OBJECT(widget), "tavorin-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* activated, gpointer data) {
                                 auto* self = static_cast<GtkWindowImpl*>(data);
                                 std::string id = static_cast<const char*>(
                                     g_object_get_data(G_OBJECT(activated), "tavorin-id"));
                                 self->app().menu_picked(id);
                             }),
                             this);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    gtk_menu_attach_to_widget(GTK_MENU(menu), window_, nullptr);
    // The item's activate comes after the menu's deactivate: destroy it later.
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                         // Deactivate can come twice; each idle holds its own reference.
                         g_idle_add(
                             +[](gpointer data) {
                                 gtk_widget_destroy(GTK_WIDGET(data));
                                 g_object_unref(data);
                                 return G_SOURCE_REMOVE;
                             },
                             g_object_ref(shell));
                     }),
                     nullptr);
    // Pages ask for menus through a command, so there is no GDK event to hand on: make one at the pointer.
    GdkWindow* native = gtk_widget_get_window(window_);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(native)));
    int x = 0;
    int y = 0;
    // Gives the pointer relative to this window, which is what a button event's x and y mean.
    gdk_window_get_device_position(native, pointer, &x, &y, nullptr);
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
    // Freeing the event drops a reference to its window, so it needs one of its own.
    trigger->button.window = GDK_WINDOW(g_object_ref(native));
    trigger->button.send_event = TRUE;
    trigger->button.time = GDK_CURRENT_TIME;
    trigger->button.x = x;
    trigger->button.y = y;
    trigger->button.button = GDK_BUTTON_SECONDARY;
    gdk_event_set_device(trigger, pointer);
    gtk_menu_popup_at_pointer(GTK_MENU(menu), trigger);
    gdk_event_free(trigger);
    // Success means that the menu was asked for; the pick arrives later, through menu_picked.
    return {};
}

}  // namespace

// ---- builder -------------------------------------------------------------------------------

struct Builder::Impl {
    // build copies this member, so plugins() still answers afterwards, while the states, handler
    // and commands are moved out; a Builder is therefore good for one build.
    Plugins plugins;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;
    MenuEventHandler menu_handler;
    CommandTable commands;
    SetupHook setup;
};

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
Builder::~Builder() = default;

Builder& Builder::single_instance() {
    impl_->plugins.add(&Plugins::single_instance, true, "single-instance");
    return *this;
}
Builder& Builder::log(LogConfig config) {
    impl_->plugins.add(&Plugins::log, std::move(config), "log");
    return *this;
}
Builder& Builder::deep_link() {
    impl_->plugins.add(&Plugins::deep_link, true, "deep-link");
    return *this;
}
Builder& Builder::file_dialogs() {
    impl_->plugins.add(&Plugins::file_dialogs, true, "dialog");
    return *this;
}
Builder& Builder::autostart(AutostartConfig config) {
    impl_->plugins.add(&Plugins::autostart, std::move(config), "autostart");
    return *this;
}
Builder& Builder::updater() {
    impl_->plugins.add(&Plugins::updater, true, "updater");
    return *this;
}
Builder& Builder::global_shortcuts(ShortcutHandler handler) {
    impl_->plugins.add(&Plugins::shortcuts, std::move(handler), "global-shortcut");
    return *this;
}
Builder& Builder::manage_any(std::type_index type, std::shared_ptr<void> state) {
    // emplace keeps the first state when the type is already there, so a second one would be lost;
    // that is a programming error and panics.
    if (!impl_->states.emplace(type, std::move(state)).second) {
        panic("state managed twice");
    }
    return *this;
}
Builder& Builder::on_menu_event(MenuEventHandler handler) {
    impl_->menu_handler = std::move(handler);
    return *this;
}
Builder& Builder::commands(CommandTable table) {
    impl_->commands = std::move(table);
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    impl_->setup = std::move(hook);
    return *this;
}
const std::vector<std::string>& Builder::plugins() const {
    return impl_->plugins.order;
}

// Gives Started with an App whose loop has not begun, Forwarded when a running instance took the
// command line, or an error text. The order is fixed: claim the instance, install the log, make
// the App, create windows, deliver links, run the setup hook.
std::expected<std::variant<Started, Forwarded>, std::string> Builder::build(Context context,
                                                                            std::vector<std::string> argv) {
    // The desktop integration speaks X11 (XTest, XGrabKey, window properties).
    gdk_set_allowed_backends("x11");
    // Stays null without the single-instance service; the later steps test it. With the service,
    // registering also starts GTK in the first instance, which is why gtk_init_check is called
    // only in the other case.
    GtkApplication* application = nullptr;
    GError* error = nullptr;
    if (!impl_->plugins.single_instance) {
        // No instance to claim: no application object on the session bus either.
        if (!gtk_init_check(nullptr, nullptr)) {
            return std::unexpected("no X display");
        }
    } else if (application =
                   gtk_application_new(context.config.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
               !g_application_register(G_APPLICATION(application), nullptr, &error)) {
        std::string text = error ? error->message : "registration failed";
        g_clear_error(&error);
        g_object_unref(application);
        return std::unexpected(fmt::format("single instance: {}", text));
    }
    if (application && g_application_get_is_remote(G_APPLICATION(application))) {
        // Another agent runs: hand it the command line and end here.
        std::vector<char*> raw;
        for (std::string& argument : argv) {
            // These pointers lead into the strings of `argv`, which must stay unchanged until
            // g_application_run returns.
            raw.push_back(argument.data());
        }
        raw.push_back(nullptr);
        // In a second instance this sends the arguments to the first, where the "command-line"
        // handler below receives them, and returns the status given there.
        int status = g_application_run(G_APPLICATION(application), static_cast<int>(argv.size()), raw.data());
        g_object_unref(application);
        return Forwarded{status};
    }
    if (application) {
        // Keeps the application in use while GtkApp turns the main context itself; the destructor
        // of GtkApp releases it.
        g_application_hold(G_APPLICATION(application));
    }

    if (impl_->plugins.log) {
        // Reached only by the instance that stays, and before the App exists, so messages from
        // building it are logged.
        install_log_service(*impl_->plugins.log);
    }

    auto core = std::make_shared<AppCore>();
    core->states = std::move(impl_->states);
    auto app = std::make_unique<GtkApp>(core, std::move(context), impl_->plugins, application);
    // Set before the windows are created, so that the first message from a page finds its
    // commands.
    app->menu_handler_ = std::move(impl_->menu_handler);
    app->commands_ = std::move(impl_->commands);

    if (application)
        g_signal_connect(application, "command-line",
                         G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer data) {
                             int count = 0;
                             gchar** arguments = g_application_command_line_get_arguments(line, &count);
                             std::vector<std::string> rest;
                             // Starts at 1 because the first argument is the program's name.
                             for (int i = 1; i < count; ++i) {
                                 rest.emplace_back(arguments[i]);
                             }
                             g_strfreev(arguments);
                             static_cast<GtkApp*>(data)->deliver_links(rest);
                             return 0;
                         }),
                         app.get());

    for (const WindowConfig& window : app->config().windows) {
        if (auto created = app->create_window(window); !created) {
            // Returning drops the App, whose destructor closes the windows made so far and
            // releases the application.
            return std::unexpected(created.error());
        }
    }
    // The program's own command line counts like a forwarded one.
    app->deliver_links(std::vector<std::string>(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end()));
    // Runs after the links were delivered, so those of the command line are waiting in the queue;
    // they reach the handler when the hook calls listen_deep_links.
    if (impl_->setup) {
        if (auto done = impl_->setup(*app); !done) {
            return std::unexpected(done.error());
        }
    }
    return Started{std::move(app)};
}

}  // namespace tavorin::shell
