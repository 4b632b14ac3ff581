// A window of the shell: a GTK top-level holding one web view, its flags, geometry, drops and events.
#include <X11/Xatom.h>

#include <algorithm>
#include <cmath>

#include "core/base/log.h"
#include "shell/internal.h"

namespace tavorin::shell::internal {

namespace {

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
        g_free(path);
        g_free(host);
    }
    g_strfreev(uris);
    if (skipped > 0) {
        log::info(kWindowTarget, "drop: {} item(s) that are not local files left out", skipped);
    }
    return paths;
}

// GTK gives a window it may not resize the natural size of its content, and a web view's is the size
// its page was last laid out at: such a window could grow but never shrink again. A window the user
// may not resize stays resizable for GTK and is held to one size by equal minimum and maximum hints.
void hold_size(GtkWindow* window, int width, int height) {
    GdkGeometry geometry{};
    geometry.min_width = geometry.max_width = width;
    geometry.min_height = geometry.max_height = height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// Whether a window manager runs: it says so on the root window (_NET_SUPPORTING_WM_CHECK).
bool window_manager_runs(GdkDisplay* display) {
    if (!GDK_IS_X11_DISPLAY(display)) {
        return false;
    }
    GdkScreen* screen = gdk_display_get_default_screen(display);
    const char* name = gdk_x11_screen_get_window_manager_name(GDK_X11_SCREEN(screen));
    return name && g_strcmp0(name, "unknown") != 0;
}

// The window that holds the keyboard now: the manager's active window where one runs, since that is the
// client it can activate again; the X focus otherwise.
::Window keyboard_holder(GdkDisplay* display) {
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    if (window_manager_runs(display)) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        ::Window active = 0;
        if (XGetWindowProperty(x, DefaultRootWindow(x), XInternAtom(x, "_NET_ACTIVE_WINDOW", False), 0, 1,
                               False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
            data) {
            if (type == XA_WINDOW && format == 32 && count == 1) {
                active = *reinterpret_cast<::Window*>(data);
            }
            XFree(data);
        }
        return active;
    }
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(x, &focus, &revert);
    return focus == PointerRoot ? 0 : focus;
}

// Whether the X focus is in `window` now, as the server says: the window's own idea lags behind a
// focus that has just gone elsewhere.
bool holds_x_focus(GdkDisplay* display, ::Window window) {
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(x, &focus, &revert);
    ::Window root = DefaultRootWindow(x);
    gdk_x11_display_error_trap_push(display);
    while (focus != None && focus != PointerRoot && focus != root && focus != window) {
        ::Window parent = 0;
        ::Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(x, focus, &root, &parent, &children, &count)) {
            break;
        }
        if (children) {
            XFree(children);
        }
        focus = parent;
    }
    gdk_x11_display_error_trap_pop_ignored(display);
    return window != 0 && focus == window;
}

// The keyboard given to `window` when it is still there and shown: through the window manager where
// one runs (it would take a focus set behind its back away again), directly otherwise.
void give_keyboard(GdkDisplay* display, ::Window window, guint32 time) {
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    gdk_x11_display_error_trap_push(display);
    XWindowAttributes attributes{};
    bool shown = XGetWindowAttributes(x, window, &attributes) != 0 && attributes.map_state == IsViewable;
    if (shown && window_manager_runs(display)) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;  // a request on the user's behalf: not refused as focus stealing
        event.xclient.data.l[1] = static_cast<long>(time);
        XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else if (shown) {
        XSetInputFocus(x, window, RevertToParent, time);
    }
    XFlush(x);
    if (gdk_x11_display_error_trap_pop(display) != 0) {
        log::info(kWindowTarget, "focus: the window that had the keyboard is gone");
    }
}

constexpr guint kDragPollMs = 50;

// The text a window shows over its page while the page waits to be loaded again, drawn like the
// widget's own notices; hidden until then.
GtkWidget* new_notice() {
    GtkWidget* notice = gtk_label_new(nullptr);
    GtkLabel* label = GTK_LABEL(notice);
    gtk_label_set_line_wrap(label, TRUE);
    gtk_label_set_justify(label, GTK_JUSTIFY_CENTER);
    gtk_label_set_max_width_chars(label, 24);
    gtk_widget_set_halign(notice, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(notice, GTK_ALIGN_CENTER);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css,
                                    "label { background-color: #fff; color: #705cee; font-weight: 600;"
                                    " font-size: 10px; border: 1px solid rgba(112, 92, 238, 0.18);"
                                    " border-radius: 10px; padding: 3px 5px; }",
                                    -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(notice), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_widget_set_no_show_all(notice, TRUE);
    return notice;
}

}  // namespace

GtkWindowImpl::GtkWindowImpl(GtkApp& app, WindowConfig config, WebKitWebContext* context,
                             WebKitWebView* related)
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
    gtk_window_set_resizable(window, TRUE);
    if (!config_.resizable) {
        hold_size(window, config_.width, config_.height);
    }
    gtk_window_set_accept_focus(window, config_.focusable);
    gtk_window_set_focus_on_map(window, config_.focus);
    gtk_window_set_default_size(window, config_.width, config_.height);
    if (config_.center) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }
    if (config_.transparent) {
        // The visual with alpha is kept even while nothing composites, so that a compositing manager
        // started later (at log-on, say) shows the rounded pill; until then the view paints opaque.
        GdkScreen* screen = gtk_widget_get_screen(window_);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
            gtk_widget_set_visual(window_, visual);
        }
        gtk_widget_set_app_paintable(window_, TRUE);
    }

    WebKitUserContentManager* content = new_agent_content(*this);
    // Every page is local content of the same scheme: one web process serves them all, so a hidden
    // window costs its page and not a process of its own. The content manager stays per window.
    view_ = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                   "user-content-manager", content, nullptr)
                                    : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                   "user-content-manager", content, nullptr));
    g_object_unref(content);
    if (config_.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
        follow_compositing();
        g_signal_connect(gtk_widget_get_screen(window_), "composited-changed",
                         G_CALLBACK(+[](GdkScreen*, gpointer data) {
                             static_cast<GtkWindowImpl*>(data)->follow_compositing();
                         }),
                         this);
    }
    gtk_widget_set_size_request(GTK_WIDGET(view_), config_.width, config_.height);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
    notice_ = new_notice();
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), notice_);
    gtk_container_add(GTK_CONTAINER(window_), overlay);
    gtk_widget_show(overlay);

    g_signal_connect(
        view_, "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer data) -> gboolean {
            auto* self = static_cast<GtkWindowImpl*>(data);
            if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
                return FALSE;
            }
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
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
    // The pages make their own menus. The web view's own, shown where a page does not take the click
    // (before its script listens, say), offers only to reload or leave the agent's page.
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    // Said in the log, which is what support reads; a page whose process ended is loaded again, since
    // its window would stay blank for the rest of the session.
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                         if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
                             return;  // the program's own doing, at its end
                         }
                         static_cast<GtkWindowImpl*>(data)->page_process_ended(
                             reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory limit");
                     }),
                     this);
    g_signal_connect(view_, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
                         // A navigation refused above, or a load replaced by the next, is no failure.
                         if (g_error_matches(error, WEBKIT_POLICY_ERROR,
                                             WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
                             g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
                             return FALSE;
                         }
                         log::warn(kWebviewTarget, "webview {}: page not loaded: {}",
                                   static_cast<GtkWindowImpl*>(data)->label(), error->message);
                         return FALSE;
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
                         return FALSE;
                     }),
                     this);
    // Files dropped go to the window's handlers, never into the page, which would load them.
    gtk_drag_dest_unset(GTK_WIDGET(view_));
    GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
    // Copy only: a move would let the source delete the doctor's file.
    gtk_drag_dest_set(window_, static_cast<GtkDestDefaults>(GTK_DEST_DEFAULT_MOTION | GTK_DEST_DEFAULT_DROP),
                      &uri_list, 1, GDK_ACTION_COPY);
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
            GdkPoint& origin = self->configured_origin_.emplace();
            origin.x = event->x;
            origin.y = event->y;
            double scale = gtk_widget_get_scale_factor(widget);
            // The frame's position, as set_position places it and outer_position reads it.
            std::optional<GdkRectangle> frame = self->frame();
            if (frame && self->own_moves_.foreign({frame->x, frame->y})) {
                self->fire({WindowEvent::Kind::Moved, {frame->x * scale, frame->y * scale}});
            }
            self->publish_geometry();
            self->fire({WindowEvent::Kind::Resized, {}, {event->width * scale, event->height * scale}});
            return FALSE;
        }),
        this);
    g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                         static_cast<GtkWindowImpl*>(data)->publish_geometry();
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
                         auto* self = static_cast<GtkWindowImpl*>(data);
                         // Read first: a handler may close the window, and self with it.
                         gboolean keep = self->closable_ ? FALSE : TRUE;
                         self->fire({WindowEvent::Kind::CloseRequested});
                         return keep;
                     }),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                         auto* self = static_cast<GtkWindowImpl*>(data);
                         self->stop_drag_watch();
                         self->stop_reload_wait();
                         g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(widget), self);
                         self->forget_widgets();
                         self->publish_geometry();
                         self->fire({WindowEvent::Kind::Destroyed});
                         std::string label = self->label();
                         self->app().window_destroyed(label);  // deletes self: nothing of it after this
                     }),
                     this);

    gtk_widget_show(GTK_WIDGET(view_));
    // The native window exists from the start (hidden), so its id and properties can be read.
    gtk_widget_realize(window_);
    publish_geometry();
    load_page();
    if (config_.visible) {
        config_.focus ? show() : gtk_widget_show(window_);
    }
}

void GtkWindowImpl::page_process_ended(const char* why) {
    log::warn(kWebviewTarget, "webview {}: the page's process ended ({})", label(), why);
    const PageReload& bound = app_.config().page_reload;
    auto now = std::chrono::steady_clock::now();
    if (loaded_at_ && now - *loaded_at_ >= bound.calm) {
        ends_in_row_ = 0;
    }
    ++ends_in_row_;
    if (ends_in_row_ <= bound.at_once) {
        log::info(kWebviewTarget, "webview {}: the page is loaded again", label());
        load_page();
        return;
    }
    // A page that keeps ending is given time, more at each end, and never left blank for the session.
    int doublings = std::min(ends_in_row_ - bound.at_once - 1, 20);
    std::chrono::milliseconds pause =
        std::min<std::chrono::milliseconds>(bound.first_pause * (1LL << doublings), bound.longest_pause);
    log::warn(kWebviewTarget, "webview {}: its process ended {} times in a row, the page again in {} ms",
              label(), ends_in_row_, pause.count());
    stop_reload_wait();
    reload_at_ = now + pause;
    set_shape(std::nullopt);  // the notice is drawn over the whole window
    gtk_widget_show(notice_);
    reload_tick();
}

void GtkWindowImpl::reload_tick() {
    reload_timer_ = 0;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(reload_at_ - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
        gtk_widget_hide(notice_);
        log::info(kWebviewTarget, "webview {}: the page is loaded again", label());
        load_page();
        return;
    }
    auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
    std::string text = fmt::format("Affichage interrompu, relance dans {} s", seconds);
    gtk_label_set_text(GTK_LABEL(notice_), text.c_str());
    // Counted down by the second: the next tick when the shown number changes.
    auto next = left - std::chrono::seconds(seconds - 1);
    reload_timer_ = g_timeout_add(
        static_cast<guint>(next.count()),
        +[](gpointer data) -> gboolean {
            static_cast<GtkWindowImpl*>(data)->reload_tick();
            return G_SOURCE_REMOVE;
        },
        this);
}

void GtkWindowImpl::load_page() {
    loaded_at_ = std::chrono::steady_clock::now();
    webkit_web_view_load_uri(view_, page_url(config_.page).c_str());
}

void GtkWindowImpl::stop_reload_wait() {
    if (reload_timer_ != 0) {
        g_source_remove(std::exchange(reload_timer_, 0));
    }
}

GtkWindowImpl::~GtkWindowImpl() {
    stop_drag_watch();
    stop_reload_wait();
    if (window_) {
        GtkWidget* window = std::exchange(window_, nullptr);
        g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(window), this);
        g_signal_handlers_disconnect_by_data(window, this);
        if (view_) {
            g_signal_handlers_disconnect_by_data(view_, this);
            WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
            g_signal_handlers_disconnect_by_data(content, this);
        }
        gtk_widget_destroy(window);
    }
    publish_geometry();
}

bool GtkWindowImpl::visible() const {
    return window_ && gtk_widget_get_visible(window_);
}

void GtkWindowImpl::show() {
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), TRUE);
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
    publish_geometry();
}

void GtkWindowImpl::show_no_activate() {
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    gtk_widget_show(window_);
    publish_geometry();
}

void GtkWindowImpl::hide() {
    gtk_widget_hide(window_);
}

void GtkWindowImpl::close() {
    if (window_) {
        gtk_widget_destroy(window_);  // the destroy handler removes this window
    }
}

void GtkWindowImpl::set_focus() {
    gtk_window_present(GTK_WINDOW(window_));
}

void GtkWindowImpl::set_size(Size size) {
    int width = static_cast<int>(size.width + 0.5);
    int height = static_cast<int>(size.height + 0.5);
    // Not resizable by the user: the requested size is the window's size.
    gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
    if (!config_.resizable) {
        hold_size(GTK_WINDOW(window_), width, height);
    }
    gtk_window_resize(GTK_WINDOW(window_), width, height);
    publish_geometry();  // a hidden window has the new size at once, a shown one at its configure event
}

void GtkWindowImpl::set_position(Point position) {
    Position target{static_cast<int>(position.x), static_cast<int>(position.y)};
    own_moves_.requested(target);
    gtk_window_move(GTK_WINDOW(window_), target.x, target.y);
}

std::optional<GdkRectangle> GtkWindowImpl::frame() const {
    GdkWindow* native = window_ ? gtk_widget_get_window(window_) : nullptr;
    if (!native) {
        return std::nullopt;
    }
    GdkRectangle frame{};
    gdk_window_get_frame_extents(native, &frame);
    return frame;
}

std::optional<Point> GtkWindowImpl::outer_position() const {
    std::optional<GdkRectangle> extents = frame();
    if (!extents) {
        return std::nullopt;
    }
    double scale = scale_or_one();
    return Point{extents->x * scale, extents->y * scale};
}

std::optional<Size> GtkWindowImpl::outer_size() const {
    std::optional<GdkRectangle> extents = frame();
    if (!extents) {
        return std::nullopt;
    }
    double scale = scale_or_one();
    return Size{extents->width * scale, extents->height * scale};
}

std::optional<Point> GtkWindowImpl::client_origin() const {
    GdkWindow* native = gtk_widget_get_window(window_);
    if (!native) {
        return std::nullopt;
    }
    int x = 0;
    int y = 0;
    if (configured_origin_) {
        x = configured_origin_->x;
        y = configured_origin_->y;
    } else {
        gdk_window_get_origin(native, &x, &y);  // not configured yet: ask the server
    }
    double scale = scale_or_one();
    return Point{x * scale, y * scale};
}

std::optional<Size> GtkWindowImpl::inner_size() const {
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    double scale = scale_or_one();
    return Size{width * scale, height * scale};
}

std::optional<double> GtkWindowImpl::scale_factor() const {
    return static_cast<double>(gtk_widget_get_scale_factor(window_));
}

void GtkWindowImpl::publish_geometry() {
    std::optional<WindowGeometry> geometry;
    if (window_ && gtk_widget_get_window(window_)) {
        std::optional<Point> origin = client_origin();
        std::optional<Size> size = inner_size();
        std::optional<double> scale = scale_factor();
        if (origin && size && scale && *scale > 0) {  // readers divide by the scale
            geometry = WindowGeometry{*origin, *size, *scale, native_id()};
        }
    }
    AppCore& core = *app_.handle().core();
    std::lock_guard lock(core.mutex);
    if (geometry) {
        core.geometries[label()] = *geometry;
    } else {
        core.geometries.erase(label());
    }
}

void GtkWindowImpl::set_ignore_cursor_events(bool ignore) {
    if (ignore) {
        cairo_region_t* empty = cairo_region_create();
        gtk_widget_input_shape_combine_region(window_, empty);
        cairo_region_destroy(empty);
    } else {
        gtk_widget_input_shape_combine_region(window_, nullptr);
    }
}

void GtkWindowImpl::set_shape(std::optional<std::vector<RoundedRect>> boxes) {
    shape_ = std::move(boxes);
    apply_shape();
}

void GtkWindowImpl::apply_shape() {
    if (!window_) {
        return;
    }
    if (!shape_ || !config_.transparent || gdk_screen_is_composited(gtk_widget_get_screen(window_))) {
        gtk_widget_shape_combine_region(window_, nullptr);
        return;
    }
    cairo_region_t* region = cairo_region_create();
    for (const RoundedRect& box : *shape_) {
        int left = static_cast<int>(std::floor(box.rect.x));
        int top = static_cast<int>(std::floor(box.rect.y));
        int right = static_cast<int>(std::ceil(box.rect.x + box.rect.width));
        int bottom = static_cast<int>(std::ceil(box.rect.y + box.rect.height));
        double radius = std::clamp(box.radius, 0.0, std::min(right - left, bottom - top) / 2.0);
        int band = static_cast<int>(std::ceil(radius));
        // The corners' rows, each as wide as the arc leaves it at the row's middle; the rest whole.
        for (int row = 0; row < band; ++row) {
            double dy = radius - (row + 0.5);
            int inset =
                static_cast<int>(std::lround(radius - std::sqrt(std::max(0.0, radius * radius - dy * dy))));
            for (int y : {top + row, bottom - 1 - row}) {
                cairo_rectangle_int_t line{left + inset, y, right - left - 2 * inset, 1};
                cairo_region_union_rectangle(region, &line);
            }
        }
        cairo_rectangle_int_t middle{left, top + band, right - left, bottom - top - 2 * band};
        if (middle.height > 0) {
            cairo_region_union_rectangle(region, &middle);
        }
    }
    gtk_widget_shape_combine_region(window_, region);
    cairo_region_destroy(region);
}

void GtkWindowImpl::set_overlay() {
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
}

void GtkWindowImpl::set_focusable(bool focusable) {
    GtkWindow* window = GTK_WINDOW(window_);
    GdkDisplay* display = gtk_widget_get_display(window_);
    if (focusable) {
        ::Window holder = GDK_IS_X11_DISPLAY(display) ? keyboard_holder(display) : 0;
        if (holder != native_id()) {
            focus_before_ = holder;
        }
        gtk_window_set_accept_focus(window, TRUE);
        gtk_window_present(window);
        return;
    }
    gtk_window_set_accept_focus(window, FALSE);
    // The keyboard goes back where it was taken from, or the doctor's next words go nowhere; when the
    // doctor has clicked elsewhere meanwhile, the keyboard stays where it went.
    ::Window before = std::exchange(focus_before_, 0);
    if (before != 0 && GDK_IS_X11_DISPLAY(display) && holds_x_focus(display, native_id())) {
        give_keyboard(display, before, gtk_get_current_event_time());
    }
}

void GtkWindowImpl::follow_compositing() {
    // The page's own background, made white: the view's stays clear, so that nothing but the drawn page
    // shows.
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
    webkit_user_content_manager_remove_all_style_sheets(content);
    if (!gdk_screen_is_composited(gtk_widget_get_screen(window_))) {
        WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
            "html, body { background: #fff !important; }", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(content, sheet);
        webkit_user_style_sheet_unref(sheet);
    }
    apply_shape();
}

std::uint64_t GtkWindowImpl::native_id() const {
    GdkWindow* native = gtk_widget_get_window(window_);
    return native && GDK_IS_X11_WINDOW(native) ? GDK_WINDOW_XID(native) : 0;
}

double GtkWindowImpl::scale_or_one() const {
    int scale = gtk_widget_get_scale_factor(window_);
    return scale > 0 ? scale : 1.0;
}

void GtkWindowImpl::fire(const WindowEvent& event) {
    for (const WindowEventHandler& handler : handlers_) {
        handler(app_, event);
    }
}

void GtkWindowImpl::emit(const std::string& event, std::string_view payload) {
    if (!view_) {
        return;
    }
    const char* uri = webkit_web_view_get_uri(view_);
    if (!uri || !is_local(uri)) {
        return;  // events carry the agent's state: never to foreign content
    }
    // The payload goes through JSON.parse, not into the script as a literal, so that the page gets the
    // very value of the text (a "__proto__" key stays a key).
    std::string script =
        fmt::format("window.__agentDispatch && window.__agentDispatch({}, JSON.parse({}));",
                    json::compact(json::Json(event)), json::compact(json::Json(std::string(payload))));
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void GtkWindowImpl::start_dragging() {
    if (window_) {
        gtk_window_begin_move_drag(GTK_WINDOW(window_), last_press_.button, last_press_.x, last_press_.y,
                                   last_press_.time);
        watch_drag_end();
    }
}

// Neither the window manager's move nor GDK's own tells the window when it is over: the buttons do.
void GtkWindowImpl::watch_drag_end() {
    if (drag_watch_ != 0) {
        return;
    }
    drag_watch_ = g_timeout_add(
        kDragPollMs,
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<GtkWindowImpl*>(data);
            GdkDisplay* display = gtk_widget_get_display(self->window_);
            GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
            GdkModifierType state{};
            gdk_window_get_device_position(gdk_screen_get_root_window(gtk_widget_get_screen(self->window_)),
                                           pointer, nullptr, nullptr, &state);
            constexpr auto kButtons = GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK;
            if (state & kButtons) {
                return G_SOURCE_CONTINUE;
            }
            self->drag_watch_ = 0;
            self->keep_inside_work_area();
            return G_SOURCE_REMOVE;
        },
        this);
}

// A window dropped half off the screen comes back inside the work area of the monitor it is nearest,
// and its handlers learn the place as that of the user's move.
void GtkWindowImpl::keep_inside_work_area() {
    std::optional<GdkRectangle> outer = frame();
    if (!outer) {
        return;
    }
    double scale = scale_or_one();
    std::optional<Rect> area = app_.work_area_at(
        {(outer->x + outer->width / 2.0) * scale, (outer->y + outer->height / 2.0) * scale});
    if (!area) {
        return;
    }
    auto inside = [](int at, int extent, double origin, double length) {
        // Larger than the area: its top or left edge stays on the screen.
        return static_cast<int>(std::max(origin, std::min<double>(at, origin + length - extent)));
    };
    int x = inside(outer->x, outer->width, area->x / scale, area->width / scale);
    int y = inside(outer->y, outer->height, area->y / scale, area->height / scale);
    if (x == outer->x && y == outer->y) {
        return;
    }
    set_position({static_cast<double>(x), static_cast<double>(y)});
    fire({WindowEvent::Kind::Moved, {x * scale, y * scale}});
}

void GtkWindowImpl::stop_drag_watch() {
    if (drag_watch_ != 0) {
        g_source_remove(std::exchange(drag_watch_, 0));
    }
}

}  // namespace tavorin::shell::internal
