// A minimal GTK + WebKitGTK program: one centred 980 x 590 window showing one static page on
// the same dark background as quilby Sync's main page. With --no-window it only starts GTK
// and runs the main loop, which gives the memory floor of a GTK process without any window.
// With --hidden it loads the page into a window that is never shown: the engine's idle floor.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

constexpr const char* kPage =
    "<!doctype html><html lang=en><meta charset=utf-8><title>Minimal page</title>"
    "<body style=\"margin:0;background:#0d1310;color:#e9e6d8;font:14.5px sans-serif\">"
    "<h1 style=\"padding:24px;margin:0\">Minimal page</h1>"
    "<p style=\"padding:0 24px\">One static page in a web view.</p></body></html>";

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc > 1 && std::strcmp(argv[1], "--no-window") == 0) {
        gtk_main();
        return 0;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Minimal page");
    gtk_window_set_default_size(GTK_WINDOW(window), 980, 590);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    if (argc > 1 && std::strcmp(argv[1], "--hidden") == 0)
        gtk_widget_show(view);
    else
        gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
