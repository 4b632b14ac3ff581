// The GTK application: the UI thread's loop and the closures posted to it, the windows by label, the
// local scheme that serves the embedded pages, global shortcuts, deep links and desktop queries.
#include <algorithm>

#include "core/base/best_effort.h"
#include "core/base/log.h"
#include "shell/deep_link.h"
#include "shell/internal.h"

namespace tavorin::shell {

namespace internal {

std::string page_url(const std::string& page) {
    // Absolute only when a scheme comes first ("page.html?next=http://..." is a relative page).
    std::size_t mark = page.find_first_of(":/?#");
    if (mark != std::string::npos && mark > 0 && page.compare(mark, 3, "://") == 0) {
        return page;
    }
    return std::string(kLocalOrigin) + (page.starts_with("/") ? page.substr(1) : page);
}

namespace {

// Closure posted to the UI thread.
struct Posted {
    // Weak, so a closure still waiting in the queue does not keep the core alive; once the core is
    // gone the closure is dropped unrun.
    std::weak_ptr<AppCore> core;
    std::function<void(App&)> closure;
};

// Runs on the UI thread as the callback of the source that post_to attached. A closure whose turn
// comes after the core's app was cleared is dropped silently: its poster was told success, which
// means queued, not run.
gboolean run_posted(gpointer data) {
    auto* posted = static_cast<Posted*>(data);
    if (auto core = posted->core.lock()) {
        App* app = nullptr;
        {
            // The lock covers just the read of the pointer. The closure runs without it, because
            // it may itself post, emit through a handle or ask for a window's geometry, and those
            // take this same mutex, which is not recursive.
            std::lock_guard lock(core->mutex);
            app = core->app;
        }
        if (app) {
            posted->closure(*app);
        }
    }
    // One run per post; removing the source also makes GLib call free_posted.
    return G_SOURCE_REMOVE;
}

// The source's destroy notification, so the closure and what it captured are freed whether it ran,
// was dropped, or its source was destroyed first.
void free_posted(gpointer data) {
    delete static_cast<Posted*>(data);
}

// GDK gives a monitor's rectangles in its logical pixels.
Rect physical(const GdkRectangle& area, GdkMonitor* monitor) {
    // Position and size are both multiplied: a monitor at x 1920, 1280 wide, with scale 2 becomes
    // x 3840, 2560 wide. Points compared with the result must be in physical pixels too.
    double scale = gdk_monitor_get_scale_factor(monitor);
    return Rect{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
}

Rect physical_work_area(GdkMonitor* monitor) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return physical(area, monitor);
}

// How far a pixel lies outside a rectangle, the two axes added up as GDK measures it; 0 inside. The
// right and bottom edges are outside.
double distance_outside(Point point, const Rect& area) {
    // For low 0 and length 1920: 1919 gives 0, 1920 gives 1, and -5 gives 5. The 1 added on the
    // far side makes the first pixel past the edge count as outside.
    auto axis = [](double at, double low, double length) {
        return at < low ? low - at : at >= low + length ? at - (low + length) + 1 : 0.0;
    };
    return axis(point.x, area.x, area.width) + axis(point.y, area.y, area.height);
}

}  // namespace

// May be called from any thread, the UI thread included; the closure then still waits for a later
// turn of the loop. An error means that it was not queued and will not run.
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
    // Idle sources start at a lower priority, where steady events or redraws could hold posts
    // back. At the default priority they take turns with ordinary events, and posts run in the
    // order they were attached.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, new Posted{core, std::move(closure)}, free_posted);
    g_source_attach(source, g_main_context_default());
    // The context holds its own reference once the source is attached; this gives up the
    // creator's.
    g_source_unref(source);
    return {};
}

// Takes over one hold and one reference on the application, if there is one: the destructor
// releases both and nothing here acquires them. The web context and the scheme handler must exist
// before create_window is called.
GtkApp::GtkApp(std::shared_ptr<AppCore> core, Context context, Plugins plugins, GtkApplication* application)
    : core_(std::move(core)),
      context_(std::move(context)),
      plugins_(std::move(plugins)),
      application_(application) {
    if (plugins_.autostart) {
        autostart_.emplace(*plugins_.autostart);
    }
    if (plugins_.shortcuts) {
        // Stays null without the shortcut service, and the shortcut methods take that null as "not
        // installed".
        grabs_ = std::make_unique<x11::ShortcutGrabs>([this](const Shortcut& shortcut, ShortcutState state) {
            (*plugins_.shortcuts)(*this, shortcut, state);
        });
    }
    web_context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web_context_, kScheme, serve, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    // Published last: from here on other threads' posts are accepted, so the members they reach
    // must be ready.
    std::lock_guard lock(core_->mutex);
    core_->app = this;
}

// The order matters. The core forgets the app first, so handles get an error and closures still
// queued find no app during the final iterations. The dialogs are then answered while the windows
// still exist, and the windows go before this object's reference to their web context. The closing
// loop does not block and stops after 200 turns, so a source that keeps rearming itself cannot
// hold up the end.
GtkApp::~GtkApp() {
    {
        std::lock_guard lock(core_->mutex);
        core_->app = nullptr;
    }
    close_dialogs();
    grabs_.reset();
    windows_.clear();
    if (web_context_) {
        g_object_unref(web_context_);
    }
    if (application_) {
        g_application_release(G_APPLICATION(application_));
        g_object_unref(application_);
    }
    // Let WebKit and GTK finish what the destruction queued.
    for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
}

Window* GtkApp::window(const std::string& label) {
    auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second.get();
}

// The window belongs to windows_; the returned pointer dies when window_destroyed erases its
// label. A label can be used again after that.
std::expected<Window*, std::string> GtkApp::create_window(const WindowConfig& config) {
    if (windows_.contains(config.label)) {
        return std::unexpected(fmt::format("a window labelled {} exists", config.label));
    }
    // The agent's pages share one web process; a page from elsewhere never shares theirs.
    WebKitWebView* related = nullptr;
    // Judged by the full address, so "page.html" and its complete local form count alike. A page
    // from elsewhere leaves related null and so gets no shared view.
    if (is_local(page_url(config.page))) {
        for (const auto& [label, open] : windows_) {
            // A window whose widgets are already gone has a null view and cannot lend its process.
            if (open->view() && open->shows_local_page()) {
                related = open->view();
                break;
            }
        }
    }
    auto window = std::make_unique<GtkWindowImpl>(*this, config, web_context_, related);
    Window* raw = window.get();
    // Added after construction, so while the constructor runs, window() and emit_to do not find
    // this label yet.
    windows_.emplace(config.label, std::move(window));
    return raw;
}

void GtkApp::emit_to(const std::string& label, const std::string& event, json::Json payload) {
    send_event(label, event, json::compact(payload));
}

void GtkApp::emit_to(const std::string& label, const std::string& event, RawJson payload) {
    // Checked here: the text goes into a script evaluated in the page.
    if (!json::Json::accept(payload.text)) {
        // Only a whole JSON value passes: text such as "1); f(" is refused instead of becoming
        // part of the script.
        log::warn(kShellTarget, "event {} not sent: its payload is not one JSON value", event);
        return;
    }
    send_event(label, event, payload.text);
}

void GtkApp::send_event(const std::string& label, const std::string& event, std::string_view payload) {
    auto found = windows_.find(label);
    if (found == windows_.end()) {
        // Logged at debug level and otherwise ignored: a window may close between the posting of
        // an event and its delivery.
        log::debug(kShellTarget, "event {}: no window {}", event, label);
        return;
    }
    found->second->emit(event, payload);
}

std::expected<void, ShortcutError> GtkApp::register_shortcut(const Shortcut& shortcut) {
    if (!grabs_) {
        return std::unexpected(
            ShortcutError{ShortcutError::Kind::Unsupported, "global shortcuts not installed"});
    }
    return grabs_->grab(shortcut);
}

std::expected<void, ShortcutError> GtkApp::unregister_shortcut(const Shortcut& shortcut) {
    if (!grabs_) {
        return std::unexpected(
            ShortcutError{ShortcutError::Kind::Unsupported, "global shortcuts not installed"});
    }
    return grabs_->ungrab(shortcut);
}

bool GtkApp::is_registered(const Shortcut& shortcut) const {
    return grabs_ && grabs_->grabbed(shortcut);
}

std::expected<void, std::string> GtkApp::register_deep_link_schemes() {
    if (!plugins_.deep_link) {
        return std::unexpected("deep links not installed");
    }
    return deep_link::register_schemes(
        {.desktop_id = context_.config.identifier + ".desktop", .app_name = context_.config.product_name},
        context_.config.deep_link_schemes);
}

// Links that arrived before there was a handler are handed over at once, in one call and in order
// of arrival. A later call replaces the handler.
void GtkApp::listen_deep_links(DeepLinkHandler handler) {
    deep_link_handler_ = std::move(handler);
    if (!queued_links_.empty()) {
        // The queue is emptied before the handler runs, so a handler that calls listen_deep_links
        // again does not get the same links twice.
        auto links = std::exchange(queued_links_, {});
        deep_link_handler_(*this, links);
    }
}

// Takes raw program arguments and keeps those that links_of recognises for the configured schemes.
// Without the service they are dropped; without a handler they wait in queued_links_, where
// several deliveries add up.
void GtkApp::deliver_links(const std::vector<std::string>& arguments) {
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

// Calling this without the autostart service installed is a programming error and panics; there is
// no empty result to test for.
const Autostart& GtkApp::autostart() const {
    if (!autostart_) {
        panic("state not managed: the start-at-log-on service was not installed");
    }
    return *autostart_;
}

std::optional<Point> GtkApp::cursor_position() const {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) {
        return std::nullopt;
    }
    int x = 0;
    int y = 0;
    // GDK answers in logical pixels. Multiplying by the scale of the monitor under the pointer
    // gives the units work_area_at expects: 700, 300 at scale 2 becomes 1400, 600.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    double scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
    return Point{x * scale, y * scale};
}

std::optional<Rect> GtkApp::primary_work_area() const {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) {
        return std::nullopt;
    }
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // X11 may have no monitor marked as primary; the first one stands in.
    if (!monitor && gdk_display_get_n_monitors(display) > 0) {
        monitor = gdk_display_get_monitor(display, 0);
    }
    if (!monitor) {
        return std::nullopt;
    }
    return physical_work_area(monitor);
}

// Takes physical pixels and picks the monitor by its whole geometry, but returns its work area, so
// a point over a panel still belongs to that panel's monitor. With two 1920x1080 monitors side by
// side at scale 1, the point 1900, 1100 is 21 from the left one and 20 + 21 = 41 from the right
// one, so the left one wins.
std::optional<Rect> GtkApp::work_area_at(Point point) const {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) {
        return std::nullopt;
    }
    GdkMonitor* nearest = nullptr;
    double nearest_distance = 0;
    for (int i = 0, count = gdk_display_get_n_monitors(display); i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle geometry{};
        gdk_monitor_get_geometry(monitor, &geometry);
        double distance = distance_outside(point, physical(geometry, monitor));
        // The strict comparison keeps the earlier monitor on a tie.
        if (!nearest || distance < nearest_distance) {
            nearest = monitor;
            nearest_distance = distance;
        }
    }
    if (!nearest) {
        return std::nullopt;
    }
    return physical_work_area(nearest);
}

// Blocks in the loop until exit() is called, and returns its code. The flag is cleared on entry,
// so an exit() made before run() does not end it.
int GtkApp::run() {
    exiting_ = false;
    while (!exiting_) {
        g_main_context_iteration(nullptr, TRUE);
    }
    {
        // From here post_to reports the end. A closure attached just before this lock was taken is
        // still queued, but run_posted will find no app and drop it.
        std::lock_guard lock(core_->mutex);
        core_->app = nullptr;
    }
    return exit_code_;
}

// Turns the same loop as run(), so posted closures and events are handled while it waits. done()
// is tested before the deadline: a condition that already holds gives true even with a timeout of
// zero. It does not look at exiting_.
bool GtkApp::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // Wakes at least every 10 ms so the deadline is kept without events.
        guint tick = g_timeout_add(
            10, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        // Another event may have ended the wait before the tick fired, and the tick must not pile
        // up with those of later turns. It is looked up first because a tick that fired is already
        // removed.
        if (GSource* pending = g_main_context_find_source_by_id(nullptr, tick)) {
            g_source_destroy(pending);
        }
    }
    return true;
}

// UI thread: the two fields have no lock, so other threads go through AppHandle::exit, which posts
// this call. The wakeup ends a blocking wait so that run() sees the flag.
void GtkApp::exit(int code) {
    exit_code_ = code;
    exiting_ = true;
    g_main_context_wakeup(nullptr);
}

// Called by WebKit for each request on the scheme. An address outside the local origin, a missing
// path, an unknown asset and one that fails to decompress all end in the same 404.
void GtkApp::serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* app = static_cast<GtkApp*>(data);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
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
    // The bytes are copied, because WebKit may read the stream after this function has returned
    // and the local buffer is gone. The stream then keeps its own reference to them.
    GBytes* bytes = g_bytes_new(plain->data(), plain->size());
    GOwned<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GOwned<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    std::string type(assets::mime_type(asset->key));
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace internal

// States are looked up by type; the name serves just the panic's message. A missing state is a
// programming error, not a result to handle.
std::shared_ptr<void> managed_state(const AppCore& core, std::type_index type, const char* name) {
    auto found = core.states.find(type);
    if (found == core.states.end()) {
        panic(fmt::format("state not managed: {}", name));
    }
    return found->second;
}

// ---- handles -------------------------------------------------------------------------------

std::expected<void, std::string> AppHandle::post(std::function<void(App&)> closure) const {
    return internal::post_to(core_, std::move(closure));
}

// For threads that may not touch the window: it returns a copy of what the UI thread last
// published for that label, or nothing if there is no entry.
std::optional<WindowGeometry> AppHandle::window_geometry(const std::string& label) const {
    if (!core_) {
        return std::nullopt;
    }
    std::lock_guard lock(core_->mutex);
    auto found = core_->geometries.find(label);
    if (found == core_->geometries.end()) {
        return std::nullopt;
    }
    return found->second;
}

// The answer can be out of date as soon as the lock is released. Code that needs the loop should
// post and check the error instead of asking here first.
bool AppHandle::running() const {
    if (!core_) {
        return false;
    }
    std::lock_guard lock(core_->mutex);
    return core_->app != nullptr;
}

namespace {

// Serves both payload types; the closure's call picks the matching App::emit_to, so raw JSON is
// still checked on the UI thread. Label and event are copied because the closure outlives this
// call, and it is mutable so that the payload can be moved out.
template <typename Payload>
void post_event(const AppHandle& handle, const std::string& label, const std::string& event,
                Payload payload) {
    auto posted = handle.post([label, event, payload = std::move(payload)](App& app) mutable {
        app.emit_to(label, event, std::move(payload));
    });
    if (!posted) {
        log::debug(internal::kShellTarget, "event {} not sent: {}", event, posted.error());
    }
}

}  // namespace

void AppHandle::emit_to(const std::string& label, const std::string& event, json::Json payload) const {
    post_event(*this, label, event, std::move(payload));
}

void AppHandle::emit_to(const std::string& label, const std::string& event, RawJson payload) const {
    post_event(*this, label, event, std::move(payload));
}

void AppHandle::exit(int code) const {
    best_effort(post([code](App& app) { app.exit(code); }));  // a loop already ended has nothing to exit
}

}  // namespace tavorin::shell
