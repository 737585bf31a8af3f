// A stand-in for a desktop panel, for test scripts: owns org.kde.StatusNotifierWatcher on the
// session bus so that tray icons register, and prints "ready", then one line per registered
// item ("<bus name> <object path>"), until it is stopped. Exits with 1 when the name is taken.
// With --no-host it is a watcher whose panel shows no icons: IsStatusNotifierHostRegistered is
// false.
//
// A script then reads the item's menu path, the menu (entry ids and labels) and clicks an
// entry with gdbus ("--" keeps -1 from being read as an option):
//   gdbus call --session -d "$bus" -o "$path" -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu
//   gdbus call --session -d "$bus" -o "$menu" -m com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'
//   gdbus call --session -d "$bus" -o "$menu" -m com.canonical.dbusmenu.Event <id> clicked '<"">' 0
// and clicks the icon itself with the left button as a panel does:
//   gdbus call --session -d "$bus" -o "$path" -m org.kde.StatusNotifierItem.Activate -- 10 10
#include <cstdio>
#include <cstring>

#include "support/main_loop.h"
#include "support/status_notifier_host.h"

int main(int argc, char** argv) {
    const bool no_host = argc == 2 && std::strcmp(argv[1], "--no-host") == 0;
    if (argc > 1 && !no_host) {
        std::fprintf(stderr, "usage: sni-watcher [--no-host]\n");
        return 2;
    }
    quilby::test::StatusNotifierHost host(!no_host);
    if (!host.ready()) {
        std::fprintf(stderr, "sni-watcher: org.kde.StatusNotifierWatcher is taken or the bus is missing\n");
        return 1;
    }
    host.on_item = [](const std::string& bus, const std::string& path) {
        std::printf("%s %s\n", bus.c_str(), path.c_str());
        std::fflush(stdout);
    };
    return quilby::test::serve_until_stopped();
}
