#pragma once
// The GTK file chooser that the process shows, for tests that drive it in their own process.
#include <gtk/gtk.h>

namespace tavorin::test {

// The file chooser on the screen, if any.
inline GtkWidget* shown_chooser() {
    GList* toplevels = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* item = toplevels; item; item = item->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data))) {
            found = GTK_WIDGET(item->data);
        }
    }
    g_list_free(toplevels);
    return found;
}

}  // namespace tavorin::test
