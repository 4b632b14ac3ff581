// Pop-up menus at the pointer; a pick goes to the application's menu handler.
#include "shell/internal.h"

namespace tavorin::shell::internal {

// Builds the widgets, arranges their destruction and opens the menu, then returns without waiting:
// a pick arrives later through menu_picked, and a menu closed without one reports nothing. The
// window must be realized because its GdkWindow, needed below for the pointer position, exists
// only from then on.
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
                // Set before the activate handler is connected: in GTK a change of the check state
                // emits activate, so a checked item would otherwise report a pick while the menu
                // is still being built.
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
                break;
            case MenuItem::Kind::Item:
                widget = gtk_menu_item_new_with_label(item.label.c_str());
                break;
        }
        if (item.kind != MenuItem::Kind::Separator) {
            gtk_widget_set_sensitive(widget, item.enabled);
            // The widget owns its own copy of the id, freed with it, because the pick comes after
            // this call has returned and the caller's items may be gone.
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
                                 // Drops the reference taken for this idle; it kept the object
                                 // valid even when an earlier idle had already destroyed the menu.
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
    gdk_window_get_device_position(native, pointer, &x, &y, nullptr);
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
    // gdk_event_free releases the event's window, so the event needs a reference of its own.
    trigger->button.window = GDK_WINDOW(g_object_ref(native));
    trigger->button.send_event = TRUE;
    trigger->button.time = GDK_CURRENT_TIME;
    trigger->button.x = x;
    trigger->button.y = y;
    trigger->button.button = GDK_BUTTON_SECONDARY;
    gdk_event_set_device(trigger, pointer);
    gtk_menu_popup_at_pointer(GTK_MENU(menu), trigger);
    gdk_event_free(trigger);
    return {};
}

}  // namespace tavorin::shell::internal
