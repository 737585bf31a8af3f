#include "platform/gtk/tray.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

namespace quilby {
namespace {

constexpr const char* kIndicatorId = "app.quilby.sync";
constexpr const char* kIconName = "app.quilby.sync";

// The indicator names its picture by icon name and theme folder, so the embedded PNG goes
// into a folder of ours first. Empty when it cannot be written: the icon then has no picture.
std::string write_icon_folder(std::span<const unsigned char> png) {
    if (png.empty()) return {};
    const std::filesystem::path folder = std::filesystem::path(g_get_user_runtime_dir()) / kIndicatorId;
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return {};
    const auto file = folder / (std::string(kIconName) + ".png");
    if (!g_file_set_contents(file.c_str(), reinterpret_cast<const gchar*>(png.data()),
                             static_cast<gssize>(png.size()), nullptr)) {
        return {};
    }
    return folder.string();
}

}  // namespace

struct TrayIcon::Impl {
    TraySetup setup;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    bool left_click = false;

    ~Impl() {
        // Destroying the menu drops the item handlers, which point into this object.
        if (menu) gtk_widget_destroy(menu);
        if (indicator) {
            g_signal_handlers_disconnect_by_data(indicator, this);
            g_object_unref(indicator);
        }
    }
};

namespace {

struct ItemClick {
    TrayIcon::Impl* tray;
    std::string id;
};

void build_menu(TrayIcon::Impl& tray) {
    tray.menu = gtk_menu_new();
    for (const auto& item : tray.setup.menu) {
        GtkWidget* widget = nullptr;
        if (item.separator) {
            widget = gtk_separator_menu_item_new();
        } else {
            widget = gtk_menu_item_new_with_label(item.label.c_str());
            g_signal_connect_data(
                widget, "activate",
                G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                    auto* click = static_cast<ItemClick*>(data);
                    if (click->tray->setup.on_menu) click->tray->setup.on_menu(click->id);
                }),
                new ItemClick{&tray, item.id},
                [](gpointer data, GClosure*) { delete static_cast<ItemClick*>(data); },
                GConnectFlags{});
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(tray.menu), widget);
    }
    gtk_widget_show_all(tray.menu);
}

}  // namespace

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayIcon::~TrayIcon() = default;

std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(
    TraySetup setup, std::span<const unsigned char> icon_png) {
    auto impl = std::make_unique<Impl>();
    impl->setup = std::move(setup);

    const std::string icon_folder = write_icon_folder(icon_png);
    // Without a tray host the indicator falls back to a status icon and walks the icon theme's
    // search path looking for its own folder, reading past the list when the folder is not on it.
    if (!icon_folder.empty()) {
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_folder.c_str());
    }
    const char* icon_name = icon_folder.empty() ? "" : kIconName;
    impl->indicator = icon_folder.empty()
        ? app_indicator_new(kIndicatorId, icon_name, APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
        : app_indicator_new_with_path(kIndicatorId, icon_name, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                      icon_folder.c_str());
    if (!impl->indicator) return std::unexpected(std::string("the tray icon could not be made"));

    build_menu(*impl);
    app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
    // StatusNotifier hosts show the title as the icon's tooltip.
    app_indicator_set_title(impl->indicator, impl->setup.tooltip.c_str());
    app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);

    // Most indicator versions have no left-click signal: their hosts open the menu instead.
    if (g_signal_lookup("activate", G_OBJECT_TYPE(impl->indicator)) != 0) {
        impl->left_click = true;
        // Swapped, so the handler finds its data first whatever arguments the signal carries.
        g_signal_connect_swapped(impl->indicator, "activate", G_CALLBACK(+[](gpointer data) {
                                     auto* tray = static_cast<Impl*>(data);
                                     if (tray->setup.on_left_click) tray->setup.on_left_click();
                                 }),
                                 impl.get());
    }
    return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

bool TrayIcon::left_click_supported() const { return impl_->left_click; }

}  // namespace quilby
