// ctest: lock=x11
// The two windows as GTK makes them under X: the configured main window, the search window,
// closing that only hides, and window requests from other threads.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop_harness.h"
#include "platform/app_windows.h"
#include "platform/gtk/app_config.h"

namespace quilby {
namespace {

using nlohmann::json;

// Both /index.html and /search.html serve this page, so a reloaded document still has the body
// text "page" that the crash test checks for.
const char* const kPage = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>page</body></html>)";

// An X property of the window as a list of 32-bit items (GDK gives them as longs, atoms as
// GdkAtoms); empty when the window has none.
template <class Item>
std::vector<Item> property(GtkWindow* window, const char* name) {
    GdkAtom type;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    std::vector<Item> items;
    // GDK_NONE accepts a property of any type, offset 0 and length 64 read at most 64 32-bit
    // units, and FALSE leaves the property on the window.
    if (gdk_property_get(gtk_widget_get_window(GTK_WIDGET(window)), gdk_atom_intern_static_string(name), GDK_NONE, 0,
                         64, FALSE, &type, &format, &length, &data)) {
        auto* first = reinterpret_cast<Item*>(data);
        // The length GDK returns is in bytes of the converted items, so dividing by sizeof(Item)
        // gives the item count; Item must match how GDK converts the property.
        items.assign(first, first + length / sizeof(Item));
        // The data is freed only when the read succeeded, since on failure there is none to free.
        g_free(data);
    }
    return items;
}

// The names of the window's _NET_WM_STATE atoms, such as "_NET_WM_STATE_ABOVE"; an empty vector
// when the window has no such property.
std::vector<std::string> wm_state(GtkWindow* window) {
    std::vector<std::string> names;
    for (GdkAtom atom : property<GdkAtom>(window, "_NET_WM_STATE")) {
        // gdk_atom_name returns a newly allocated string, so it is copied into the vector and then
        // freed.
        char* name = gdk_atom_name(atom);
        names.push_back(name);
        g_free(name);
    }
    return names;
}

// The window functions the window manager is asked to offer (_MOTIF_WM_HINTS), or -1.
long wm_functions(GtkWindow* window) {
    auto hints = property<long>(window, "_MOTIF_WM_HINTS");
    // The first item holds flags, and bit 1 says the second item, the functions field, is set; for
    // example {1, 36} gives 36, while a missing flag or a list shorter than two items gives -1.
    return hints.size() >= 2 && (hints[0] & 1) ? hints[1] : -1;
}

// True only when the window exists, is mapped, is the active window and its web view holds
// keyboard focus; tests wait on this with spin_until because these states arrive as the loop runs.
bool shown_and_focused(Desktop& desktop, std::string_view label) {
    GtkWindow* window = desktop.gtk_window(label);
    return window && gtk_widget_get_mapped(GTK_WIDGET(window)) && gtk_window_is_active(window) &&
           gtk_widget_has_focus(GTK_WIDGET(desktop.web_view(label)));
}

// The window is centred on its monitor.
void expect_centred(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    GdkRectangle monitor;
    gdk_monitor_get_geometry(gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk), &monitor);
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    // The origin is expected at the monitor's offset plus half the spare room; a 1920-wide monitor
    // at x 0 and a 980-wide window give 470, and the tolerance of 1 absorbs rounding.
    EXPECT_NEAR(x, monitor.x + (monitor.width - gdk_window_get_width(gdk)) / 2, 1);
    EXPECT_NEAR(y, monitor.y + (monitor.height - gdk_window_get_height(gdk)) / 2, 1);
}

// The web-content processes started for this process's pages (sandboxed ones sit a level or
// two further down).
std::vector<pid_t> web_processes() {
    // children maps each parent pid to its child pids, and names maps each pid to the command name
    // read from its stat line.
    std::multimap<pid_t, pid_t> children;
    std::map<pid_t, std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        // The command name sits between the first '(' and the last ')'; the close is searched from
        // the end because the name itself may contain ')'.
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const pid_t pid = std::stoi(stat.substr(0, open));
        pid_t parent = 0;
        char state = 0;
        // The state and the parent pid follow the ')'; zombies are skipped, so a killed process
        // that has not been reaped yet does not count as alive.
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2 || state == 'Z') continue;
        children.emplace(parent, pid);
        names[pid] = stat.substr(open + 1, close - open - 1);
    }
    // A depth-first walk over every descendant of this process, so web processes nested under
    // sandbox helpers are found at any depth.
    std::vector<pid_t> found, todo{getpid()};
    while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        for (auto [it, end] = children.equal_range(pid); it != end; ++it) {
            // Fifteen characters, because the kernel cuts command names to that length.
            if (names[it->second].starts_with("WebKitWebProces")) found.push_back(it->second);
            // Every child is walked further, matching or not, since a web process may sit under a
            // helper with another name.
            todo.push_back(it->second);
        }
    }
    return found;
}

// Kills the pages' web process the way the kernel's out-of-memory killer does.
void kill_web_processes() {
    auto pids = web_processes();
    // An ASSERT in a void helper returns only from this function; the failure is still recorded
    // for the running test.
    ASSERT_FALSE(pids.empty()) << "no web process found";
    // SIGKILL cannot be caught or handled, so the process ends without any cleanup of its own.
    for (pid_t pid : pids) kill(pid, SIGKILL);
}

// Each test gets a fresh Desktop that serves the two pages, and in which a window close request
// only hides the window.
class Windows : public ::testing::Test {
protected:
    void SetUp() override {
        test::init_gtk();
        Desktop::Options options;
        // Desktop keeps a pointer to the table owned by pages_; pages_ is declared before
        // desktop_, so it is destroyed after it.
        options.pages = &pages_.table();
        // A refused close, as with a tray that brings the window back.
        options.on_close_requested = [](AppHandle& app, std::string_view label) {
            (void)app.window_hide(label);
            // Returning true here, after hiding the window, is what lets the close test find the
            // same window still there.
            return true;
        };
        desktop_ = std::make_unique<Desktop>(std::move(options));
    }

    // Creates the configured main window hidden, releases its pending show, and then waits first
    // for the page and then for the window to be shown and focused; ASSERTs here end only this
    // helper.
    void start_main() {
        ASSERT_TRUE(desktop_->create_hidden_window(app_config::main_window()));
        desktop_->show_pending("main");
        ASSERT_TRUE(test::wait_ready(*desktop_, "main"));
        ASSERT_TRUE(test::spin_until([&] { return shown_and_focused(*desktop_, "main"); }));
    }

    test::PageTable pages_{{{"/index.html", kPage}, {"/search.html", kPage}}};
    std::unique_ptr<Desktop> desktop_;
};

TEST_F(Windows, MainWindowIsMadeAsConfigured) {
    start_main();
    GtkWindow* main = desktop_->gtk_window("main");
    EXPECT_STREQ(gtk_window_get_title(main), "quilby Sync");
    EXPECT_FALSE(gtk_window_get_resizable(main));
    GtkWidget* view = GTK_WIDGET(desktop_->web_view("main"));
    // The configured content size is read from the web view's allocation rather than from the
    // window.
    EXPECT_EQ(gtk_widget_get_allocated_width(view), 980);
    EXPECT_EQ(gtk_widget_get_allocated_height(view), 590);
    expect_centred(main);
    EXPECT_EQ(wm_state(main), std::vector<std::string>{});  // not above others, has a taskbar entry
    EXPECT_EQ(wm_functions(main), -1);                      // minimise and maximise left to the defaults
    // The page is loaded through the quilby scheme from the localhost host.
    EXPECT_EQ(test::js(desktop_->web_view("main"), "return location.href;"), "quilby://localhost/index.html");
}

TEST_F(Windows, CloseHidesAndShowBringsTheSameWindowBack) {
    start_main();
    GtkWindow* main = desktop_->gtk_window("main");
    // A JavaScript global set now shows after the show whether the same document survived, rather
    // than a reloaded one.
    test::js(desktop_->web_view("main"), "window.mark = 'still here'; return null;");

    gtk_window_close(main);  // what the close button and Alt+F4 send
    ASSERT_TRUE(test::spin_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(main)); }));
    EXPECT_TRUE(desktop_->window_exists("main"));

    show_main_window(*desktop_);
    ASSERT_TRUE(test::spin_until([&] { return shown_and_focused(*desktop_, "main"); }));
    // The same GtkWindow pointer proves that the window was hidden, not destroyed and made again.
    EXPECT_EQ(desktop_->gtk_window("main"), main);
    EXPECT_EQ(test::js(desktop_->web_view("main"), "return window.mark;"), "still here");
}

TEST_F(Windows, HiddenDuringSetupTheMainWindowNeverShows) {
    ASSERT_TRUE(desktop_->create_hidden_window(app_config::main_window()));
    // A hide made before show_pending cancels that pending show, yet the page still loads.
    ASSERT_TRUE(desktop_->window_hide("main"));
    desktop_->show_pending("main");
    ASSERT_TRUE(test::wait_ready(*desktop_, "main"));  // the page loads all the same
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(desktop_->gtk_window("main"))));
}

TEST_F(Windows, SearchWindowSettingsAndLaterShows) {
    start_main();
    show_search_window(*desktop_);
    ASSERT_TRUE(test::wait_ready(*desktop_, "search"));
    ASSERT_TRUE(test::spin_until([&] { return shown_and_focused(*desktop_, "search"); }));
    GtkWindow* search = desktop_->gtk_window("search");
    EXPECT_STREQ(gtk_window_get_title(search), "Search quilby");
    EXPECT_FALSE(gtk_window_get_resizable(search));
    GtkWidget* view = GTK_WIDGET(desktop_->web_view("search"));
    EXPECT_EQ(gtk_widget_get_allocated_width(view), 560);
    EXPECT_EQ(gtk_widget_get_allocated_height(view), 132);
    expect_centred(search);
    auto state = wm_state(search);
    EXPECT_NE(std::ranges::find(state, "_NET_WM_STATE_ABOVE"), state.end());
    EXPECT_NE(std::ranges::find(state, "_NET_WM_STATE_SKIP_TASKBAR"), state.end());
    // The Motif function bits are resize 2, move 4, minimise 8, maximise 16 and close 32, so the
    // expected value is 36.
    const long move = 4, close = 32;  // no resize (2), minimise (8) or maximise (16)
    EXPECT_EQ(wm_functions(search), move | close);
    WebKitWebView* page = WEBKIT_WEB_VIEW(view);
    EXPECT_EQ(test::js(page, "return location.pathname;"), "/search.html");
    // The listener records the payload of each 'search-shown' event; it is added after the first
    // show and before the hide, so only the second show counts.
    test::js(page, "window.shown = []; await quilby.listen('search-shown', (p) => shown.push(p)); return null;");
    ASSERT_TRUE(desktop_->window_hide("search"));
    ASSERT_TRUE(test::spin_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(search)); }));
    show_search_window(*desktop_);
    ASSERT_TRUE(test::spin_until([&] { return shown_and_focused(*desktop_, "search"); }));
    EXPECT_EQ(desktop_->gtk_window("search"), search);
    ASSERT_TRUE(test::spin_until([&] { return test::js(page, "return shown.length;") == 1; }));
    EXPECT_EQ(test::js(page, "return shown;"), json::array({nullptr}));
}

TEST_F(Windows, RequestsFromOtherThreadsAreQueuedToTheLoop) {
    start_main();
    std::thread([&] {
        EXPECT_TRUE(desktop_->window_hide("main"));
        EXPECT_FALSE(desktop_->window_show("nowhere"));
    }).join();
    ASSERT_TRUE(test::spin_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(desktop_->gtk_window("main"))); }));
    std::thread([&] { show_main_window(*desktop_); }).join();
    ASSERT_TRUE(test::spin_until([&] { return shown_and_focused(*desktop_, "main"); }));
}

TEST_F(Windows, PagesComeBackOnceAfterTheirWebProcessDies) {
    start_main();
    show_search_window(*desktop_);
    ASSERT_TRUE(test::wait_ready(*desktop_, "search"));
    struct Seen {
        int ended = 0, loads = 0;
    } seen;
    WebKitWebView* main = desktop_->web_view("main");
    // The unary + turns each captureless lambda into the plain function pointer that G_CALLBACK
    // needs; both handlers count into seen, and only the main view is connected.
    g_signal_connect(main, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, int, gpointer data) { ++static_cast<Seen*>(data)->ended; }), &seen);
    g_signal_connect(main, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event == WEBKIT_LOAD_STARTED) ++static_cast<Seen*>(data)->loads;
                     }),
                     &seen);
    // The mark lets the later check tell a new document, where it reads null, from the old one.
    for (const char* label : {"main", "search"}) test::js(desktop_->web_view(label), "window.mark = 1; return null;");

    // Both windows' pages live in the one process: both come back, as new documents.
    kill_web_processes();
    // One termination on the main view; the search view shares the same process and comes back as
    // well.
    ASSERT_TRUE(test::spin_until([&] { return seen.ended == 1; }));
    for (const char* label : {"main", "search"}) {
        ASSERT_TRUE(test::wait_ready(*desktop_, label)) << label;
        EXPECT_EQ(test::js(desktop_->web_view(label), "return [document.body.textContent, window.mark ?? null];"),
                  json::array({"page", nullptr}))
            << label;
    }

    // Ending again right after that: no new start, no loop; the window stays blank.
    const int loads = seen.loads;
    kill_web_processes();
    ASSERT_TRUE(test::spin_until([&] { return seen.ended == 2; }));
    // Runs the loop for a while with a predicate that never holds, only so that any restart has
    // time to happen; the result is ignored.
    test::spin_until([] { return false; }, 3);
    // No load was started after the second crash.
    EXPECT_EQ(seen.loads, loads);
    // No web process is alive any more.
    EXPECT_EQ(web_processes(), std::vector<pid_t>{});

    // Showing the window again tries once more.
    show_main_window(*desktop_);
    // Showing the window loads the page once more in a new process.
    ASSERT_TRUE(test::wait_ready(*desktop_, "main"));
    EXPECT_EQ(test::js(main, "return document.body.textContent;"), "page");
}

}  // namespace
}  // namespace quilby
