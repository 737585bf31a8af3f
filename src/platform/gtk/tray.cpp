#include "platform/gtk/tray.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <utility>

#include "platform/gtk/status_icon.h"
#include "platform/gtk/status_notifier_item.h"
#include "platform/gtk/tray_popup.h"
#include "platform/tray_shown.h"

namespace quilby {
namespace {

GdkPixbuf* pixbuf_from_png(std::span<const unsigned char> png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    GdkPixbuf* pixbuf = nullptr;
    const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
    if (gdk_pixbuf_loader_close(loader, nullptr) && written) {
        if (GdkPixbuf* loaded = gdk_pixbuf_loader_get_pixbuf(loader))
            pixbuf = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
    }
    g_object_unref(loader);
    return pixbuf;
}

}  // namespace

struct TrayIcon::Impl {
    TraySetup setup;
    std::vector<GdkPixbuf*> pictures;  // smallest first
    GDBusConnection* bus = nullptr;
    TrayShown state;
    std::function<void(bool)> on_shown;
    std::chrono::milliseconds grace_period{};
    unsigned grace_id = 0;

    // The popup exists on X11 only. Members are destroyed last to first: the icons before the
    // popup that they open.
    std::unique_ptr<TrayPopup> popup;
    std::unique_ptr<StatusIcon> status_icon;
    std::unique_ptr<StatusNotifierItem> item;

    ~Impl();
    void item_changed();
    void update_shown();
    void start_grace_period();
};

// The status icon stands in for the item while no watcher shows the item.
void TrayIcon::Impl::item_changed() {
    if (popup && !state.item_shown()) popup->icon_gone(TrayPopup::Icon::item);
    status_icon->show(!state.item_shown());
    update_shown();
}

void TrayIcon::Impl::update_shown() {
    state.status_icon_held(status_icon->held());
    const auto now = state.take_change();
    if (!now) return;
    if (*now && grace_id) {
        g_source_remove(grace_id);
        grace_id = 0;
    } else if (!*now) {
        start_grace_period();
    }
    if (on_shown) on_shown(*now);
}

// A panel may start a little after the program, or start again after it ended: only a stretch
// of the whole grace period without a tray counts as none.
void TrayIcon::Impl::start_grace_period() {
    if (grace_id) g_source_remove(grace_id);
    grace_id = g_timeout_add(
        static_cast<guint>(grace_period.count()),
        +[](gpointer data) -> gboolean {
            auto* tray = static_cast<Impl*>(data);
            tray->grace_id = 0;
            if (!tray->state.shown() && tray->setup.on_no_tray) tray->setup.on_no_tray();
            return G_SOURCE_REMOVE;
        },
        this);
}

TrayIcon::Impl::~Impl() {
    if (grace_id) g_source_remove(grace_id);
    item.reset();
    status_icon.reset();
    popup.reset();
    for (GdkPixbuf* picture : pictures) g_object_unref(picture);
    if (bus) g_object_unref(bus);
}

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayIcon::~TrayIcon() = default;

std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(
    TraySetup setup, std::vector<std::span<const unsigned char>> icon_pngs, std::function<void(bool shown)> on_shown,
    std::chrono::milliseconds grace_period) {
    auto impl = std::make_unique<Impl>();
    Impl* tray = impl.get();
    impl->setup = std::move(setup);
    impl->on_shown = std::move(on_shown);
    for (auto png : icon_pngs) {
        if (GdkPixbuf* picture = pixbuf_from_png(png)) impl->pictures.push_back(picture);
    }
    std::sort(impl->pictures.begin(), impl->pictures.end(),
              [](GdkPixbuf* a, GdkPixbuf* b) { return gdk_pixbuf_get_width(a) < gdk_pixbuf_get_width(b); });
    // A program may place a menu at a screen point only where there can be a status icon.
    if (StatusIcon::possible()) {
        impl->popup = std::make_unique<TrayPopup>(impl->setup.menu, [tray](const std::string& id) {
            if (tray->setup.on_menu) tray->setup.on_menu(id);
        });
    }
    // Trays draw the icon at 16 to 32 pixels: the smallest picture that covers that.
    auto picture = std::find_if(impl->pictures.begin(), impl->pictures.end(),
                                [](GdkPixbuf* p) { return gdk_pixbuf_get_width(p) >= 32; });
    if (picture == impl->pictures.end() && !impl->pictures.empty()) picture = impl->pictures.end() - 1;
    impl->status_icon = std::make_unique<StatusIcon>(StatusIcon::Setup{
        .tooltip = impl->setup.tooltip,
        .picture = picture == impl->pictures.end() ? nullptr : *picture,
        .popup = impl->popup.get(),
        .on_left_click =
            [tray] {
                if (tray->setup.on_left_click) tray->setup.on_left_click();
            },
        .on_change = [tray] { tray->update_shown(); },
    });
    impl->grace_period = grace_period;
    impl->start_grace_period();

    impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!impl->bus) {
        // No session bus, so no watcher either: an X11 tray is all there can be.
        impl->status_icon->show(true);
        return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
    }
    auto item = StatusNotifierItem::create(impl->bus, {
                                                          .tooltip = impl->setup.tooltip,
                                                          .menu = impl->setup.menu,
                                                          .pictures = impl->pictures,
                                                          .state = &impl->state,
                                                          .on_change = [tray] { tray->item_changed(); },
                                                          .on_menu =
                                                              [tray](const std::string& id) {
                                                                  if (tray->setup.on_menu) tray->setup.on_menu(id);
                                                              },
                                                          // A left click brings the program forward and, on X11, opens
                                                          // the same menu as a popup of our own at the click.
                                                          .on_click =
                                                              [tray](bool activate, int x, int y) {
                                                                  if (activate && tray->setup.on_left_click)
                                                                      tray->setup.on_left_click();
                                                                  if (tray->popup) tray->popup->at_point(x, y);
                                                              },
                                                      });
    if (!item) return std::unexpected(item.error());
    impl->item = std::move(*item);
    return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

}  // namespace quilby
