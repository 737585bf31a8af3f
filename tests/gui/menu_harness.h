// Helpers of the tray tests: the popup menu on the screen, read from GTK itself, and the
// user's mouse and keys through xdotool.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <utility>
#include <vector>

namespace quilby::test {

// Fails the calling test when xdotool cannot be started or exits with a failure; ASSERT in this
// helper only returns from it, so callers go on unless they check.
inline void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    std::vector<gchar*> argv;
    // argv points into the strings of args, which outlive the synchronous spawn below.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    gint status = 0;
    // G_SPAWN_SEARCH_PATH finds xdotool on PATH; output is not captured.
    ASSERT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                             &status, nullptr));
    ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr));
}

inline void click_at(std::pair<int, int> at, int button = 1) {
    // Coordinates are absolute screen pixels, as menu_entries gives them; button 1 is the left
    // button.
    xdotool({"mousemove", std::to_string(at.first), std::to_string(at.second), "click", std::to_string(button)});
}

// The menu that is popped up on the screen now, or nullptr.
inline GtkMenu* shown_menu() {
    GtkMenu* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    // A popped-up menu sits in a toplevel window of its own whose child is the menu; mapped means
    // that window is on the screen now.
    for (GList* w = windows; w; w = w->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
        // When several menus are mapped, the last one in the list wins.
        if (gtk_widget_get_mapped(GTK_WIDGET(w->data)) && child && GTK_IS_MENU(child)) found = GTK_MENU(child);
    }
    // The list holds no references of its own, so only the list is freed.
    g_list_free(windows);
    return found;
}

struct MenuEntry {
    std::string label;           // "-" for a separator
    std::pair<int, int> middle;  // on the screen
};

inline std::vector<MenuEntry> menu_entries(GtkMenu* menu) {
    std::vector<MenuEntry> out;
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(menu));
    int left = 0, top = 0;
    // The menu window's corner on the screen, added to each item's centre below: origin (100, 200)
    // and centre (40, 12) give (140, 212).
    gdk_window_get_origin(gtk_widget_get_window(toplevel), &left, &top);
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* i = items; i; i = i->next) {
        GtkWidget* item = GTK_WIDGET(i->data);
        // Separators have no label, so they get "-" and keep their place in the order.
        const std::string label = GTK_IS_SEPARATOR_MENU_ITEM(item) ? "-" : gtk_menu_item_get_label(GTK_MENU_ITEM(item));
        int x = 0, y = 0;
        // The item's centre, from its own coordinates into the menu window's.
        gtk_widget_translate_coordinates(item, toplevel, gtk_widget_get_allocated_width(item) / 2,
                                         gtk_widget_get_allocated_height(item) / 2, &x, &y);
        out.push_back({label, {left + x, top + y}});
    }
    // Frees the list only; the items belong to the menu.
    g_list_free(items);
    return out;
}

inline std::vector<std::string> menu_labels(GtkMenu* menu) {
    std::vector<std::string> out;
    for (const MenuEntry& entry : menu_entries(menu)) out.push_back(entry.label);
    return out;
}

// The screen rectangle that the menu takes.
inline GdkRectangle menu_area(GtkMenu* menu) {
    // The whole menu window, not just the item area: its size, then its screen origin written into
    // x and y.
    GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(menu)));
    GdkRectangle area{0, 0, gdk_window_get_width(window), gdk_window_get_height(window)};
    gdk_window_get_origin(window, &area.x, &area.y);
    return area;
}

}  // namespace quilby::test
