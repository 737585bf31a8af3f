#include "platform/gtk/application.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "platform/gtk/app_config.h"
#include "platform/gtk/desktop.h"
#include "platform/linux/one_copy_lock.h"

namespace quilby {
namespace {

// GtkApplication opens the display when it becomes the first copy, and ends the process when
// there is none. Ours opens it the same way but lets start-up say why it failed, so that the
// one-copy checks, which need no display, can come first.
struct QuilbyApplication {
    GtkApplication parent;
};
struct QuilbyApplicationClass {
    GtkApplicationClass parent_class;
};

G_DEFINE_TYPE(QuilbyApplication, quilby_application, GTK_TYPE_APPLICATION)

bool display_opened = false;

void quilby_application_startup(GApplication* application) {
    display_opened = gtk_init_check(nullptr, nullptr);
    if (display_opened) {
        G_APPLICATION_CLASS(quilby_application_parent_class)->startup(application);
    } else {
        // GApplication's own part only; start-up ends right after.
        G_APPLICATION_CLASS(g_type_class_peek(G_TYPE_APPLICATION))->startup(application);
    }
}

void quilby_application_class_init(QuilbyApplicationClass* type) {
    G_APPLICATION_CLASS(type)->startup = quilby_application_startup;
}

void quilby_application_init(QuilbyApplication*) {}

struct Run {
    Hooks hooks;
    std::vector<std::string> args;
    GtkApplication* application = nullptr;
    // Never destroyed: detached threads keep the handle to the end of the process.
    Desktop* desktop = nullptr;
    int exit_code = 0;
};

// Lives as long as the process; reachable, so leak checkers leave it alone.
Run* the_run = nullptr;

// One line on standard error: the program writes no log of its own.
void say(const std::string& message) { std::fputs((message + "\n").c_str(), stderr); }

void report_failure(std::string_view error) { say("quilby Sync could not start: " + std::string(error)); }

// Why GTK found no display to open.
std::string no_display_reason() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* display = g_getenv(name);
        if (display && *display) return std::string("cannot open display: ") + display;
    }
    return "no display is set (DISPLAY and WAYLAND_DISPLAY are empty)";
}

void stop(Run& run, int code) {
    run.exit_code = code;
    g_application_quit(G_APPLICATION(run.application));
}

// The first start: the services, the configured window, the program's setup.
void start(Run& run) {
    Desktop::Options options;
    options.dispatch = run.hooks.dispatch;
    options.on_close_requested = run.hooks.on_close_requested;
    options.on_hotkey = run.hooks.on_hotkey;
    options.application = run.application;
    options.on_exit = [&run](int code) { stop(run, code); };
    run.desktop = new Desktop(std::move(options));
    g_application_hold(G_APPLICATION(run.application));

    if (auto made = run.desktop->create_hidden_window(app_config::main_window()); !made) {
        report_failure(made.error());
        stop(run, 1);
        return;
    }
    if (run.hooks.setup) {
        if (auto ready = run.hooks.setup(*run.desktop, run.args); !ready) {
            report_failure(ready.error());
            stop(run, 1);
            return;
        }
    }
    // Shown now unless setup hid it (a start in the tray), so it never flashes up.
    run.desktop->show_pending(app_config::main_window().label);
}

int command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
    Run& run = *static_cast<Run*>(data);
    if (!g_application_command_line_get_is_remote(line)) {
        start(run);
        return 0;
    }
    // Another start of the program handed over its command line; it ends with this status.
    if (run.desktop && run.hooks.on_second_start) {
        int argc = 0;
        gchar** argv = g_application_command_line_get_arguments(line, &argc);
        std::vector<std::string> args(argv, argv + argc);
        g_strfreev(argv);
        const gchar* cwd = g_application_command_line_get_cwd(line);
        run.hooks.on_second_start(*run.desktop, args, cwd ? cwd : "");
    }
    return 0;
}

}  // namespace

int run_application(int argc, char** argv, Hooks hooks) {
    // WebKit's watch on the system's free memory wakes the program every few seconds to parse
    // /proc/meminfo, which is most of what an idle tray program would do. Each web helper
    // process still checks its own use. Set before any other thread exists.
    g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
    // The program's name for the desktop, which GDK gives the windows as their Wayland app id
    // and X11 class: the desktop entry's id, so that task bars find the entry's name and icon.
    g_set_prgname(std::string(kAppId).c_str());
    the_run = new Run{std::move(hooks), std::vector<std::string>(argv, argv + argc), nullptr, nullptr, 0};
    the_run->application =
        GTK_APPLICATION(g_object_new(quilby_application_get_type(), "application-id", std::string(kAppId).c_str(),
                                     "flags", G_APPLICATION_HANDLES_COMMAND_LINE, nullptr));
    GApplication* application = G_APPLICATION(the_run->application);
    g_signal_connect(application, "command-line", G_CALLBACK(command_line), the_run);
    // The desktop's own way to end the program ("Quit" on it in GNOME's dash), which is the
    // only one where no tray shows the icon and its menu. Ends it as the tray's Quit does.
    GSimpleAction* quit = g_simple_action_new("quit", nullptr);
    g_signal_connect(quit, "activate",
                     G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) { stop(*static_cast<Run*>(data), 0); }),
                     the_run);
    g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(quit));
    g_object_unref(quit);

    // The one-copy lock: the first copy owns the application id on the session bus. A second
    // start hands over its command line there, display or not.
    GError* error = nullptr;
    if (!g_application_register(application, nullptr, &error)) {
        report_failure(error->message);
        g_error_free(error);
        return 1;
    }
    const bool remote = g_application_get_is_remote(application);
    if (!remote) {
        // First on its bus, or without one. Starts that cannot meet on a bus (another session,
        // a cron job, a login without the desktop's bus) still meet at the lock file. When no
        // lock can be made, this copy runs all the same.
        if (auto lock = take_one_copy_lock(); !lock) {
            say("quilby Sync could not take its one-copy lock and runs without it: " + lock.error());
        } else if (!*lock) {
            const std::string reason = g_application_get_dbus_connection(application)
                                           ? "it is not on this start's session bus"
                                           : "there is no usable session bus";
            say("quilby Sync is already running, but this start could not reach it: " + reason + ".");
            return 0;
        }
        if (!display_opened) {
            report_failure(no_display_reason());
            return 1;
        }
    }
    const int status = g_application_run(application, argc, argv);
    return remote ? status : the_run->exit_code;
}

}  // namespace quilby
