// The X error filter of the tray icon: errors about the icon's windows stop there, and every
// other error reaches the handler in place, in whatever order other code puts handlers of its
// own in and out around it, also while GDK traps errors of its own.
// GoogleTest first: Xlib's macros (None, Bool, ...) would change its names.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "platform/gtk/x11_icon_errors.h"

#include <memory>
#include <string>
#include <vector>

namespace quilby {
namespace {

// In place of GDK's handler, which would end the test: the windows of the errors that reach it.
std::vector<unsigned long> reached;
int record(Display*, XErrorEvent* error) {
    reached.push_back(error->resourceid);
    return 0;
}

// Another library's handler, set after ours, which hands on to the one before it.
XErrorHandler before_other = nullptr;
int other(Display* display, XErrorEvent* error) { return before_other(display, error); }

XErrorHandler current_handler() {
    XErrorHandler current = XSetErrorHandler(record);
    XSetErrorHandler(current);
    return current;
}

class IconErrorsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }

    void SetUp() override {
        display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
        gdk_handler = XSetErrorHandler(record);
        icon = gone_window();
        stranger = gone_window();
        reached.clear();
    }
    void TearDown() override { XSetErrorHandler(gdk_handler); }

    // The id of a window that the X server destroyed: every request about it fails.
    Window gone_window() {
        const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        XDestroyWindow(display, window);
        XSync(display, False);
        return window;
    }

    // An error about the window, as GTK's requests about a window that is gone get: the windows
    // of the errors that reach the handler in place.
    std::vector<unsigned long> error_about(Window window) {
        reached.clear();
        XMapWindow(display, window);
        XSync(display, False);
        return reached;
    }

    // The id of a pixmap that the X server freed.
    Pixmap gone_pixmap() {
        const Pixmap pixmap = XCreatePixmap(display, DefaultRootWindow(display), 1, 1, DefaultDepth(display, 0));
        XFreePixmap(display, pixmap);
        XSync(display, False);
        return pixmap;
    }

    // Errors about the pixmap, as GDK's requests about the pixmap that it paints the icon in get
    // when it made that on a window that was gone (BadPixmap, BadDrawable).
    std::vector<unsigned long> errors_about_pixmap(Pixmap pixmap) {
        reached.clear();
        XFreePixmap(display, pixmap);
        XCreatePixmap(display, pixmap, 1, 1, DefaultDepth(display, 0));
        XSync(display, False);
        return reached;
    }

    // Until every request so far is answered.
    static void settle() {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    std::unique_ptr<IconErrors> filter() {
        auto made = std::make_unique<IconErrors>(display);
        made->icon_window(icon);
        return made;
    }

    void expect_filtering() {
        EXPECT_TRUE(error_about(icon).empty()) << "an error about the icon's window went on";
        EXPECT_EQ(error_about(stranger), std::vector<unsigned long>{stranger});
    }
    void expect_passing() {
        EXPECT_EQ(error_about(icon), std::vector<unsigned long>{icon});
        EXPECT_EQ(error_about(stranger), std::vector<unsigned long>{stranger});
    }

    Display* display = nullptr;
    XErrorHandler gdk_handler = nullptr;
    Window icon = 0, stranger = 0;
};

TEST_F(IconErrorsTest, AloneInAndOut) {
    expect_passing();
    auto ours = filter();
    expect_filtering();
    ours.reset();
    EXPECT_EQ(current_handler(), record);
    expect_passing();
}

// GDK gives each toplevel a child window (for focus and the user time) that goes down with it
// and that GDK still writes to: errors about it are the icon's as well.
TEST_F(IconErrorsTest, ChildrenOfTheIconsWindowAreTheIcons) {
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Window child = XCreateSimpleWindow(display, window, 0, 0, 1, 1, 0, 0, 0);
    const Window grandchild = XCreateSimpleWindow(display, child, 0, 0, 1, 1, 0, 0, 0);
    IconErrors ours(display);
    ours.icon_window(window);
    XDestroyWindow(display, window);
    XSync(display, False);
    EXPECT_TRUE(error_about(child).empty());
    EXPECT_TRUE(error_about(grandchild).empty());
    EXPECT_EQ(error_about(stranger), std::vector<unsigned long>{stranger});
}

// Errors saying that a pixmap does not exist are the icon's from the first request that failed
// on its window until all requests so far are answered; not before, not after.
TEST_F(IconErrorsTest, MissingPixmapsAreTheIconsWhileItsWindowGoes) {
    const Pixmap pixmap = gone_pixmap();
    auto ours = filter();
    settle();
    EXPECT_EQ(errors_about_pixmap(pixmap), (std::vector<unsigned long>{pixmap, pixmap}));

    EXPECT_TRUE(error_about(icon).empty());
    EXPECT_TRUE(errors_about_pixmap(pixmap).empty()) << "an error about a pixmap on the icon's window went on";
    EXPECT_EQ(error_about(stranger), std::vector<unsigned long>{stranger});

    settle();
    EXPECT_EQ(errors_about_pixmap(pixmap), (std::vector<unsigned long>{pixmap, pixmap}));
}

// While GDK traps the errors of a request it puts its own handler in place, which ends the
// program over any other error read then: an earlier request's error about the icon's window
// stops before it.
TEST_F(IconErrorsTest, ErrorsReadWhileGdkTrapsAnother) {
    auto ours = filter();
    GdkDisplay* gdk = gdk_display_get_default();
    XMapWindow(display, icon);
    gdk_x11_display_error_trap_push(gdk);
    XSync(display, False);
    EXPECT_EQ(gdk_x11_display_error_trap_pop(gdk), 0);
    EXPECT_EQ(current_handler(), record);
    expect_filtering();
}

// Another handler comes after ours and goes first, putting ours back.
TEST_F(IconErrorsTest, OtherComesAfterAndGoesFirst) {
    auto ours = filter();
    before_other = XSetErrorHandler(other);
    expect_filtering();
    XSetErrorHandler(before_other);
    expect_filtering();
    ours.reset();
    EXPECT_EQ(current_handler(), record);
    expect_passing();
}

// Ours goes while another that came after it is still in place and still calls it; then the
// icon is made again (a tray came back) while that one is still there.
TEST_F(IconErrorsTest, OursGoesWhileAnotherCallsIt) {
    auto ours = filter();
    before_other = XSetErrorHandler(other);
    ours.reset();
    EXPECT_EQ(current_handler(), other);
    expect_passing();

    ours = filter();
    expect_filtering();
    EXPECT_EQ(current_handler(), other);

    XSetErrorHandler(before_other);
    expect_filtering();
    ours.reset();
    EXPECT_EQ(current_handler(), record);
    expect_passing();
}

// Ours comes after another that stays.
TEST_F(IconErrorsTest, OursInsideAnother) {
    before_other = XSetErrorHandler(other);
    auto ours = filter();
    expect_filtering();
    ours.reset();
    EXPECT_EQ(current_handler(), other);
    expect_passing();
    XSetErrorHandler(before_other);
}

}  // namespace
}  // namespace quilby
