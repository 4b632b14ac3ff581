// The native file chooser, modal to its window, answered exactly once.
#include "core/base/log.h"
#include "core/base/text.h"
#include "shell/internal.h"

namespace tavorin::shell::internal {

namespace {

// The dialog of a window that never takes the keyboard (the widget): a window manager leaves the
// keyboard where it was, in the application the doctor types in, and only marks the dialog, so that
// what is typed for the dialog lands there. The dialog is handed the keyboard with the time of the
// user's click that opened it.
void give_keyboard_to_dialogs_of(GtkWindow* parent) {
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_window_get_transient_for(window) == parent &&
            gtk_widget_get_visible(GTK_WIDGET(window))) {
            GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
            guint32 time =
                GDK_IS_X11_DISPLAY(display) ? gdk_x11_display_get_user_time(display) : GDK_CURRENT_TIME;
            gtk_window_present_with_time(window, time);
        }
    }
    g_list_free(windows);
}

}  // namespace

void GtkApp::open_files(const FileDialog& dialog, FileDialogDone done) {
    if (!plugins_.file_dialogs) {
        log::warn(kShellTarget, "file dialog not opened: the service was not installed");
        done({});
        return;
    }
    auto parent = windows_.find(dialog.window);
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
            std::string pattern = "*.";
            for (char c : extension) {
                // Matches the extension in either case.
                pattern += fmt::format("[{}{}]", text::ascii_lower(c), static_cast<char>(g_ascii_toupper(c)));
            }
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    dialogs_.emplace(chooser, std::move(done));
    g_signal_connect(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
            static_cast<GtkApp*>(data)->dialog_answered(GTK_FILE_CHOOSER_NATIVE(native), response);
        }),
        this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    give_keyboard_to_dialogs_of(transient);
}

void GtkApp::dialog_answered(GtkFileChooserNative* chooser, int response) {
    auto found = dialogs_.find(chooser);
    if (found == dialogs_.end()) {
        return;  // answered already
    }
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
    g_signal_handlers_disconnect_by_data(chooser, this);
    // Not inside its own signal: the chooser goes once the emission is over.
    g_idle_add(
        +[](gpointer object) {
            g_object_unref(object);
            return G_SOURCE_REMOVE;
        },
        chooser);
    done(std::move(files));
}

void GtkApp::close_dialogs() {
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

}  // namespace tavorin::shell::internal
