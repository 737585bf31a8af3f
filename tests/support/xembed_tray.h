// A stand-in for an X11 system tray (the freedesktop system-tray protocol over XEmbed), as a
// panel without a StatusNotifierWatcher has: owns the screen's tray selection, docks the icons
// that ask for it in a window of its own at the screen's bottom-right corner, and maps or unmaps
// each one as its XEmbed info asks.
//
// It has an X connection of its own, served from the default GLib main context: tests pump
// that context while they wait. One per display at a time (the selection is the screen's).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

typedef struct _XDisplay Display;
typedef union _XEvent XEvent;

namespace quilby::test {

class XEmbedTray {
public:
    static constexpr int kIconSize = 24;  // each icon's square

    XEmbedTray();  // connects to $DISPLAY
    ~XEmbedTray();
    XEmbedTray(const XEmbedTray&) = delete;
    XEmbedTray& operator=(const XEmbedTray&) = delete;

    // True when the tray selection is ours.
    bool ready() const { return ready_; }
    // Called for each icon that docks, with its window, as it docks.
    std::function<void(unsigned long icon)> on_dock;
    // The docked icons' windows, in the order they docked.
    const std::vector<unsigned long>& icons() const { return icons_; }
    // Whether a docked icon is on the screen.
    bool shown(unsigned long icon);
    // The middle of a docked icon, in screen coordinates.
    std::pair<int, int> middle(unsigned long icon);
    // Gives a docked icon another size, as a panel does when its icon size changes.
    void resize(unsigned long icon, int size);

private:
    void serve();
    void handle(const XEvent& event);
    void follow_info(unsigned long icon);

    Display* display_ = nullptr;
    unsigned long window_ = 0;
    unsigned source_ = 0;
    bool ready_ = false;
    std::vector<unsigned long> icons_;
};

// The same tray in a process of its own (tests/support/tools/xembed_tray.cpp), for tests that end
// it as a crash ends it: the X server then destroys its window and the icons docked in it.
class XEmbedTrayProcess {
public:
    explicit XEmbedTrayProcess(const std::string& tool);  // the xembed-tray program
    ~XEmbedTrayProcess();
    XEmbedTrayProcess(const XEmbedTrayProcess&) = delete;
    XEmbedTrayProcess& operator=(const XEmbedTrayProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // The docked icons' windows, in the order they docked.
    std::vector<unsigned long> icons() const;
    // The middle of a docked icon, in screen coordinates.
    std::pair<int, int> middle(unsigned long icon) const;
    // SIGKILL, and waits for the end.
    void crash();

private:
    TempDir dir_;
    int pid_ = 0;
    Display* display_ = nullptr;
};

}  // namespace quilby::test
