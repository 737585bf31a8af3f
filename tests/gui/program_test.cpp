// ctest: lock=x11,keyring
// The real program: one copy per user, and the start-up failure message.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

// Built from the build-time QUILBY_BINARY_DIR, so the tests run the program from the build tree
// and not one found on PATH.
const std::string kProgram = std::string(QUILBY_BINARY_DIR) + "/quilby-sync";

// The defaults stay when the spawn itself fails; exited false with code -1 also stands for a child
// ended by a signal.
struct Finished {
    bool exited = false;
    int code = -1;
    std::string out, err;
};

// Blocks until the child ends and captures all of its standard output and error.
// G_SPAWN_SEARCH_PATH lets callers name "timeout" or "xdotool" bare, and a null env means the
// child inherits this process's environment.
Finished run(const std::vector<std::string>& args, char** env = nullptr) {
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the call; g_spawn_sync does not write through
    // them.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Finished result;
    gchar *out = nullptr, *err = nullptr;
    gint status = 0;
    if (g_spawn_sync(nullptr, argv.data(), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status, nullptr)) {
        result.exited = WIFEXITED(status);
        // WEXITSTATUS is only meaningful after a normal exit, hence the check.
        result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = out ? out : "";
        result.err = err ? err : "";
    }
    g_free(out);
    g_free(err);
    return result;
}

// This process's environment with some variables changed (a value) or removed (nullopt); free
// with g_strfreev.
char** environment(const std::map<std::string, std::optional<std::string>>& changes) {
    // g_get_environ gives an owned copy; each set or unset may reallocate and returns the new
    // array, so env must be reassigned every time.
    char** env = g_get_environ();
    for (const auto& [name, value] : changes)
        env = value ? g_environ_setenv(env, name.c_str(), value->c_str(), TRUE) : g_environ_unsetenv(env, name.c_str());
    return env;
}

// Another start of the program, ended by force if it does not end on its own.
Finished start_again(const std::vector<std::string>& args, char** env = nullptr) {
    // timeout sends SIGTERM after 120 s and SIGKILL 10 s later, so a second start that hangs fails
    // the exit-code check rather than stalling the suite.
    std::vector<std::string> command{"timeout", "-k", "10", "120"};
    command.insert(command.end(), args.begin(), args.end());
    return run(command, env);
}

// Trailing newlines and spaces are trimmed so a window id compares equal to another; empty output
// means xdotool found nothing.
std::string xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    std::string out = run(args).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The visible main window of the program, or "".
std::string visible_main_window() { return xdotool({"search", "--onlyvisible", "--name", "^quilby Sync$"}); }

// Polls every 100 ms, checking done before each deadline test, so a condition already true returns
// at once; the default 60 s allows about 600 polls.
bool wait_for(const std::function<bool()>& done, int seconds = 60) {
    const gint64 deadline = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
    while (!done()) {
        if (g_get_monotonic_time() > deadline) return false;
        g_usleep(100 * 1000);
    }
    return true;
}

TEST(Program, SecondStartEndsWithZeroAndBringsTheRunningWindowForward) {
    char* argv[] = {const_cast<char*>(kProgram.c_str()), nullptr};
    GPid first = 0;
    // G_SPAWN_DO_NOT_REAP_CHILD keeps the child's pid reserved, so the later waitpid can tell
    // whether this first copy is still alive.
    ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &first, nullptr));
    std::string window;
    // The assignment inside the lambda keeps the id that was found, for comparing after each
    // second start.
    ASSERT_TRUE(wait_for([&] { return !(window = visible_main_window()).empty(); })) << "the main window never showed";

    struct Second {
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        const char* what;
    };
    for (const Second& second : {Second{{kProgram}, {}, "plain"}, Second{{kProgram, "--hidden"}, {}, "--hidden"},
                                 // Started where there is no display (a terminal without X):
                                 // the running copy is found on the bus all the same.
                                 Second{{kProgram}, {{"DISPLAY", std::nullopt}}, "no display"}}) {
        // Taken off the screen behind the program's back, as minimising does.
        xdotool({"windowunmap", "--sync", window});
        // The window must be gone first, so that its return can only come from the second start
        // asking the running copy.
        ASSERT_EQ(visible_main_window(), "");

        // Each second start gets its own environment; the no-display case removes DISPLAY.
        char** env = environment(second.env);
        Finished again = start_again(second.args, env);
        g_strfreev(env);
        EXPECT_TRUE(again.exited) << second.what;
        EXPECT_EQ(again.code, 0) << second.what << ": " << again.err;
        // Being mapped is not enough: the window must also hold the focus.
        EXPECT_TRUE(wait_for([&] { return visible_main_window() == window && xdotool({"getwindowfocus"}) == window; }))
            << "the running copy's window did not come forward: " << second.what;
    }
    // With WNOHANG, waitpid returns 0 only while the child is still running.
    EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0) << "the first copy ended";
    kill(first, SIGTERM);
    waitpid(first, nullptr, 0);
    g_spawn_close_pid(first);
}

// A copy of the program, started in the background with these changes to the environment, its
// standard error in a file; ended by the destructor.
class RunningCopy {
public:
    // started_ is false when the error file cannot be opened or the spawn fails; the destructor
    // then does nothing.
    RunningCopy(const std::map<std::string, std::optional<std::string>>& changes, std::filesystem::path err)
        : err_(std::move(err)) {
        char** env = environment(changes);
        char* argv[] = {const_cast<char*>(kProgram.c_str()), nullptr};
        // The child receives this descriptor as its standard error through the spawn call;
        // O_CLOEXEC keeps it out of any other child started meanwhile.
        const int err_fd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        started_ = err_fd >= 0 && g_spawn_async_with_pipes_and_fds(nullptr, argv, env, G_SPAWN_DO_NOT_REAP_CHILD,
                                                                   nullptr, nullptr, -1, -1, err_fd, nullptr, nullptr,
                                                                   0, &pid_, nullptr, nullptr, nullptr, nullptr);
        // The parent's copy is closed in every case; the child keeps its own standard error.
        if (err_fd >= 0) ::close(err_fd);
        g_strfreev(env);
    }
    ~RunningCopy() {
        if (!started_) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        g_spawn_close_pid(pid_);
        // Waiting for the window to vanish keeps the next case's window search from finding this
        // copy's window.
        wait_for([] { return visible_main_window().empty(); });
    }
    bool started() const { return started_; }
    // WNOHANG returns 0 only while the copy is alive; a copy that ended is reaped here.
    bool running() const { return started_ && waitpid(pid_, nullptr, WNOHANG) == 0; }
    // Reads the whole file on each call, so it shows what the copy has written so far.
    std::string err() const {
        std::ifstream in(err_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path err_;
    bool started_ = false;
    GPid pid_ = 0;
};

// Another session's bus. It starts no services: the desktop portal that GTK would wake there
// only adds noise and time.
class OtherBus {
public:
    // --nofork makes the spawned pid the daemon itself, so the destructor's SIGTERM and waitpid
    // end it.
    explicit OtherBus(const std::filesystem::path& dir) : socket_(dir / "other-bus") {
        const std::filesystem::path config = dir / "other-bus.conf";
        // A session bus on its own unix socket, with a policy that lets any client own names and
        // send anywhere.
        std::ofstream(config) << "<busconfig><type>session</type><listen>" << address()
                              << "</listen><auth>EXTERNAL</auth>"
                                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
        const std::string config_arg = "--config-file=" + config.string();
        char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--nofork"),
                        const_cast<char*>(config_arg.c_str()), nullptr};
        // The daemon's output is thrown away.
        started_ = g_spawn_async(nullptr, argv, nullptr,
                                 GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                             G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                                 nullptr, nullptr, &pid_, nullptr);
    }
    ~OtherBus() {
        if (!started_) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        g_spawn_close_pid(pid_);
    }
    // The daemon creates its socket once it listens, so the socket's existence stands for
    // readiness; this waits up to 60 s.
    bool ready() const {
        return started_ && wait_for([&] { return std::filesystem::exists(socket_); });
    }
    std::string address() const { return "unix:path=" + socket_.string(); }

private:
    std::filesystem::path socket_;
    bool started_ = false;
    GPid pid_ = 0;
};

// Starts that cannot meet on one bus (none, or each its own) meet at the lock file in the
// configuration folder, whatever their runtime folders: the later start says why it could not
// reach the running copy and ends without a window.
TEST(Program, StartsThatCannotMeetOnABusKeepToOneCopy) {
    quilby::test::TempDir dir;
    // Nothing ever listens at this path, so a start given it has no usable session bus.
    const std::string no_bus = "unix:path=" + (dir.path() / "no-bus").string();
    OtherBus other(dir.path());
    ASSERT_TRUE(other.ready());
    const std::string no_usable_bus =
        "quilby Sync is already running, but this start could not reach it: there is no usable session bus.\n";
    const std::string not_on_this_bus =
        "quilby Sync is already running, but this start could not reach it: it is not on this start's session "
        "bus.\n";
    using Env = std::map<std::string, std::optional<std::string>>;
    struct Second {
        Env env;
        // A reference to one of the two messages above, both of which outlive cases.
        const std::string& err;
    };
    struct Case {
        const char* what;
        Env first;
        std::vector<Second> seconds;
    };
    const Case cases[] = {
        {"first on the desktop's bus",
         {},
         {{{{"DBUS_SESSION_BUS_ADDRESS", no_bus}}, no_usable_bus},
          {{{"DBUS_SESSION_BUS_ADDRESS", other.address()}}, not_on_this_bus}}},
        {"first without a bus, in its runtime folder",
         {{"DBUS_SESSION_BUS_ADDRESS", no_bus}},
         {{{{"DBUS_SESSION_BUS_ADDRESS", no_bus}}, no_usable_bus},
          {{{"DBUS_SESSION_BUS_ADDRESS", no_bus}, {"XDG_RUNTIME_DIR", std::nullopt}}, no_usable_bus},
          {{{"DBUS_SESSION_BUS_ADDRESS", no_bus}, {"DISPLAY", std::nullopt}}, no_usable_bus},
          {{{"DBUS_SESSION_BUS_ADDRESS", other.address()}}, not_on_this_bus}}},
        {"first without a bus or a runtime folder",
         {{"DBUS_SESSION_BUS_ADDRESS", no_bus}, {"XDG_RUNTIME_DIR", std::nullopt}},
         {{{{"DBUS_SESSION_BUS_ADDRESS", no_bus}}, no_usable_bus}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case truncates the same error file; the previous case's copy was already ended by
        // its destructor.
        RunningCopy first(c.first, dir / "first.err");
        ASSERT_TRUE(first.started());
        std::string window;
        ASSERT_TRUE(wait_for([&] { return !(window = visible_main_window()).empty(); }))
            << "the main window never showed: " << first.err();
        for (const Second& second : c.seconds) {
            char** env = environment(second.env);
            Finished again = start_again({kProgram}, env);
            g_strfreev(env);
            EXPECT_TRUE(again.exited);
            EXPECT_EQ(again.code, 0) << again.err;
            // The whole standard error must equal the message, so any extra output fails the case.
            EXPECT_EQ(again.err, second.err);
            EXPECT_TRUE(first.running()) << "the first copy ended";
        }
        // Still the same single window after every second start in the case.
        EXPECT_EQ(visible_main_window(), window) << "a second copy opened a window";
    }
}

// A lock that cannot be taken is said, with its path and the reason, and the program runs.
TEST(Program, ALockFileThatCannotBeUsedIsSaidAndTheProgramRuns) {
    quilby::test::TempDir dir;
    // Under the XDG_CONFIG_HOME that the program is given below.
    const std::filesystem::path lock = dir / "config/app.quilby.sync/app.quilby.sync.lock";
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string reason;
    };
    // Each make leaves something at the lock path that cannot serve as a lock file; reason is the
    // error text expected after the path.
    const Case cases[] = {
        {"a folder", [&] { std::filesystem::create_directories(lock); }, "Is a directory"},
        {"a dangling link", [&] { std::filesystem::create_symlink(dir / "nowhere", lock); },
         "Too many levels of symbolic links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case left at the lock path before the next obstacle is made.
        std::filesystem::remove_all(dir / "config");
        std::filesystem::create_directories(lock.parent_path());
        c.make();
        // Pointing XDG_CONFIG_HOME at the temporary folder makes the program look for its lock at
        // the path above.
        RunningCopy program({{"XDG_CONFIG_HOME", (dir / "config").string()}}, dir / "program.err");
        ASSERT_TRUE(program.started());
        EXPECT_TRUE(wait_for([&] { return !visible_main_window().empty(); })) << program.err();
        EXPECT_TRUE(program.running());
        const std::string said = "quilby Sync could not take its one-copy lock and runs without it: " + lock.string() +
                                 ": " + c.reason + "\n";
        // Searched for rather than compared, since the program may write other lines to standard
        // error.
        EXPECT_NE(program.err().find(said), std::string::npos) << program.err();
    }
}

TEST(Program, WithoutADisplayItSaysWhyAndFails) {
    struct Case {
        std::optional<std::string> display;
        std::string message;
    };
    // An unreachable display, an unset DISPLAY and an empty one; the last two must give the same
    // message.
    const Case cases[] = {
        {":4242", "quilby Sync could not start: cannot open display: :4242\n"},
        {std::nullopt, "quilby Sync could not start: no display is set (DISPLAY and WAYLAND_DISPLAY are empty)\n"},
        {"", "quilby Sync could not start: no display is set (DISPLAY and WAYLAND_DISPLAY are empty)\n"},
    };
    for (const Case& c : cases) {
        // WAYLAND_DISPLAY is removed every time, so DISPLAY alone decides the outcome.
        char** env = environment({{"DISPLAY", c.display}, {"WAYLAND_DISPLAY", std::nullopt}});
        // Run directly, without timeout, because these starts are expected to end at once.
        Finished result = run({kProgram}, env);
        g_strfreev(env);
        EXPECT_TRUE(result.exited);
        EXPECT_NE(result.code, 0);
        EXPECT_EQ(result.err, c.message);
        EXPECT_EQ(result.out, "");
    }
}

}  // namespace
