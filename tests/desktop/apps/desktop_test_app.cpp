// A small GTK application for the desktop tests: a focused text view that takes pastes, or ignores
// them, or takes the clipboard itself; a previous clipboard owner with several targets; a clipboard
// manager that reads every new owner at once; a crowded window that answers slowly. It prints
// "ready <window id>" once it can be used.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

struct Options {
    std::string title = "Dossier";
    std::string text;
    int select_start = -1;
    int select_end = -1;
    std::string out;
    bool ignore_paste = false;
    bool take_clipboard = false;
    bool own_clipboard = false;
    bool clipboard_manager = false;
    bool no_primary = false;
    int labels = 0;   // a grid of labels before the text view
    int busy_ms = 0;  // the main loop sleeps this long at every tick: slow answers to every request
} options;

GtkTextBuffer* buffer = nullptr;
bool took = false;

// The previous owner's three targets; the custom one holds bytes that are not text.
const char kCustomTarget[] = "application/x-tavorin-test";
const std::string kPlain = "texte précédent";
const std::string kHtml = "<b>précédent</b>";
const std::string kCustom("\x00\x01\xfe\xff binaire", 12);
std::string custom = kCustom;

void ready(GtkWidget* window) {
    std::printf("ready %lu\n", static_cast<unsigned long>(GDK_WINDOW_XID(gtk_widget_get_window(window))));
    std::fflush(stdout);
}

void write_out() {
    if (options.out.empty()) {
        return;
    }
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string tmp = options.out + ".tmp";
    {
        std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
        file << text;
    }
    std::rename(tmp.c_str(), options.out.c_str());
    g_free(text);
}

gboolean take_clipboard_now(gpointer) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "pris par l'application", -1);
    std::printf("took\n");
    std::fflush(stdout);
    return G_SOURCE_REMOVE;
}

void on_changed(GtkTextBuffer*, gpointer) {
    write_out();
    if (options.take_clipboard && !took) {
        took = true;
        g_idle_add(take_clipboard_now, nullptr);
    }
}

void on_paste(GtkTextView* view, gpointer) {
    if (options.ignore_paste) {
        g_signal_stop_emission_by_name(view, "paste-clipboard");
    }
}

void provide(GtkClipboard*, GtkSelectionData* data, guint info, gpointer) {
    const std::string& bytes = info == 0 ? kPlain : info == 1 ? kHtml : custom;
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>(bytes.data()), static_cast<gint>(bytes.size()));
}

void cleared(GtkClipboard*, gpointer) {}

gboolean stay_busy(gpointer) {
    g_usleep(static_cast<gulong>(options.busy_ms) * 1000);
    return G_SOURCE_CONTINUE;
}

void own_clipboard() {
    GtkTargetEntry targets[] = {
        {const_cast<gchar*>("UTF8_STRING"), 0, 0},
        {const_cast<gchar*>("text/html"), 0, 1},
        {const_cast<gchar*>(kCustomTarget), 0, 2},
    };
    gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets, 3, provide, cleared,
                                nullptr);
}

void on_owner_change(GtkClipboard* clipboard, GdkEvent*, gpointer) {
    gtk_clipboard_request_text(
        clipboard,
        [](GtkClipboard*, const gchar* text, gpointer) {
            std::printf("manager read %s\n", text != nullptr ? "text" : "nothing");
            std::fflush(stdout);
        },
        nullptr);
}

gboolean on_map(GtkWidget* window, GdkEvent*, gpointer) {
    // Like the applications that never offer their selection as PRIMARY.
    if (options.no_primary) {
        gtk_text_buffer_remove_selection_clipboard(buffer,
                                                   gtk_widget_get_clipboard(window, GDK_SELECTION_PRIMARY));
    }
    // Selected once realized, so that the text view also claims PRIMARY.
    if (options.select_start >= 0) {
        GtkTextIter a, b;
        gtk_text_buffer_get_iter_at_offset(buffer, &a, options.select_start);
        gtk_text_buffer_get_iter_at_offset(buffer, &b, options.select_end);
        gtk_text_buffer_select_range(buffer, &a, &b);
    }
    ready(window);
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    gdk_set_allowed_backends("x11");
    gtk_init(&argc, &argv);
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--title") {
            options.title = next();
        } else if (arg == "--text") {
            options.text = next();
        } else if (arg == "--select") {
            std::string range = next();
            std::sscanf(range.c_str(), "%d:%d", &options.select_start, &options.select_end);
        } else if (arg == "--out") {
            options.out = next();
        } else if (arg == "--ignore-paste") {
            options.ignore_paste = true;
        } else if (arg == "--take-clipboard") {
            options.take_clipboard = true;
        } else if (arg == "--large-custom") {
            // A custom target of this many bytes, every byte value in turn.
            custom.resize(std::stoul(next()));
            for (std::size_t k = 0; k < custom.size(); ++k) {
                custom[k] = static_cast<char>(k * 7 % 256);
            }
        } else if (arg == "--own-clipboard") {
            options.own_clipboard = true;
        } else if (arg == "--no-primary") {
            options.no_primary = true;
        } else if (arg == "--clipboard-manager") {
            options.clipboard_manager = true;
        } else if (arg == "--labels") {
            options.labels = std::stoi(next());
        } else if (arg == "--busy") {
            options.busy_ms = std::stoi(next());
        }
    }

    if (options.own_clipboard || options.clipboard_manager) {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (options.own_clipboard) {
            own_clipboard();
        } else {
            g_signal_connect(clipboard, "owner-change", G_CALLBACK(on_owner_change), nullptr);
        }
        std::printf("ready 0\n");
        std::fflush(stdout);
        gtk_main();
        return 0;
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    GtkWidget* view = gtk_text_view_new();
    buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    gtk_text_buffer_set_text(buffer, options.text.c_str(), -1);
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    gtk_text_buffer_place_cursor(buffer, &end);
    g_signal_connect(buffer, "changed", G_CALLBACK(on_changed), nullptr);
    g_signal_connect(view, "paste-clipboard", G_CALLBACK(on_paste), nullptr);
    if (options.labels > 0) {
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
        GtkWidget* grid = gtk_grid_new();
        for (int k = 0; k < options.labels; ++k) {
            gtk_grid_attach(GTK_GRID(grid), gtk_label_new(std::to_string(k).c_str()), k % 50, k / 50, 1, 1);
        }
        gtk_container_add(GTK_CONTAINER(scrolled), grid);
        gtk_box_pack_start(GTK_BOX(box), scrolled, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window), box);
    } else {
        gtk_container_add(GTK_CONTAINER(window), view);
    }
    if (options.busy_ms > 0) {
        g_timeout_add(1, stay_busy, nullptr);
    }
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(view);
    write_out();
    gtk_main();
    return 0;
}
