// Display servers of a test's own, for what the shared Xvfb cannot show: a keymap that only
// this test changes, or a Wayland session. Each points this process's environment at its
// server, so make it before gtk_init. The server ends with the object, or with the process.
#pragma once

#include <string>

#include <sys/types.h>

#include "support/temp_dir.h"

namespace quilby::test {

// An Xvfb of its own on a free display number; DISPLAY names it.
class PrivateXServer {
public:
    PrivateXServer();
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    bool running() const { return !name_.empty(); }
    const std::string& name() const { return name_; }  // ":N"

private:
    pid_t pid_ = -1;
    std::string name_;
};

// GNOME's compositor, headless and without X11, on the test's private session bus and a
// runtime folder of its own. XDG_RUNTIME_DIR and WAYLAND_DISPLAY name it, DISPLAY is unset and
// GDK_BACKEND is wayland, so GDK opens it or nothing.
class HeadlessWayland {
public:
    HeadlessWayland();
    ~HeadlessWayland();
    HeadlessWayland(const HeadlessWayland&) = delete;
    HeadlessWayland& operator=(const HeadlessWayland&) = delete;

    bool running() const { return running_; }

private:
    TempDir runtime_;  // mkdtemp makes it 0700, as a runtime folder must be
    pid_t pid_ = -1;
    bool running_ = false;
};

}  // namespace quilby::test
