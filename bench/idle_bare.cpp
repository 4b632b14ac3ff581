// The reference of the idle benchmark: a bare GTK + WebKitGTK program showing the widget page in one
// view, on a transparent window of the agent's size, with a stand-in for the agent's script interface
// that answers the page's poll with a fixed idle view. bench/idle runs it beside the real agent.
//
// Usage: idle_bare <widget page> <view JSON file>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <iterator>
#include <string>

#include "core/base/json.h"

namespace {

std::string read_file(const char* path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fmt::print(stderr, "usage: idle_bare <widget page> <view JSON file>\n");
        return 2;
    }
    tavorin::json::Json view = tavorin::json::parse_or_null(read_file(argv[2]));
    if (!view.is_object()) {
        fmt::print(stderr, "idle_bare: {} holds no view\n", argv[2]);
        return 2;
    }
    gtk_init(&argc, &argv);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
    // The page drawn as the agent draws it: on a transparent window, the pill inside the window's margin.
    constexpr int margin = 8;
    gtk_window_set_default_size(GTK_WINDOW(window), view.value("pillWidth", 300) + margin,
                                view.value("pillHeight", 94) + margin);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
        gtk_widget_set_visual(window, visual);
    }
    gtk_widget_set_app_paintable(window, TRUE);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    std::string stand_in = fmt::format(
        "window.agent = {{ invoke: (name) => Promise.resolve(name === 'current_view' ? {} : null), "
        "listen: () => {{}}, startDragging: () => {{}} }};",
        tavorin::json::compact(view));
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(stand_in.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    GtkWidget* web_view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    g_object_unref(content);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(web_view), &clear);
    gtk_container_add(GTK_CONTAINER(window), web_view);

    gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
    if (!uri) {
        fmt::print(stderr, "idle_bare: {} is no absolute path\n", argv[1]);
        return 2;
    }
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web_view), uri);
    g_free(uri);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
