// ctest: lock=x11,keyring
// The real program: one copy per user, and the start-up failure message.
#include <gtest/gtest.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

const std::string kProgram = std::string(QUILBY_BINARY_DIR) + "/quilby-sync";

struct Finished {
    bool exited = false;
    int code = -1;
    std::string out, err;
};

Finished run(const std::vector<std::string>& args, char** env = nullptr) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Finished result;
    gchar *out = nullptr, *err = nullptr;
    gint status = 0;
    if (g_spawn_sync(nullptr, argv.data(), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status, nullptr)) {
        result.exited = WIFEXITED(status);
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
    char** env = g_get_environ();
    for (const auto& [name, value] : changes)
        env = value ? g_environ_setenv(env, name.c_str(), value->c_str(), TRUE) : g_environ_unsetenv(env, name.c_str());
    return env;
}

// Another start of the program, ended by force if it does not end on its own.
Finished start_again(const std::vector<std::string>& args, char** env = nullptr) {
    std::vector<std::string> command{"timeout", "-k", "10", "120"};
    command.insert(command.end(), args.begin(), args.end());
    return run(command, env);
}

std::string xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    std::string out = run(args).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The visible main window of the program, or "".
std::string visible_main_window() { return xdotool({"search", "--onlyvisible", "--name", "^quilby Sync$"}); }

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
    ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &first, nullptr));
    std::string window;
    ASSERT_TRUE(wait_for([&] { return !(window = visible_main_window()).empty(); })) << "the main window never showed";

    struct Second {
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        const char* what;
    };
    for (const Second& second : {Second{{kProgram}, {}, "plain"},
                                 Second{{kProgram, "--hidden"}, {}, "--hidden"},
                                 // Started where there is no display (a terminal without X):
                                 // the running copy is found on the bus all the same.
                                 Second{{kProgram}, {{"DISPLAY", std::nullopt}}, "no display"}}) {
        // Taken off the screen behind the program's back, as minimising does.
        xdotool({"windowunmap", "--sync", window});
        ASSERT_EQ(visible_main_window(), "");

        char** env = environment(second.env);
        Finished again = start_again(second.args, env);
        g_strfreev(env);
        EXPECT_TRUE(again.exited) << second.what;
        EXPECT_EQ(again.code, 0) << second.what << ": " << again.err;
        EXPECT_TRUE(wait_for([&] {
            return visible_main_window() == window && xdotool({"getwindowfocus"}) == window;
        })) << "the running copy's window did not come forward: " << second.what;
    }
    EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0) << "the first copy ended";
    kill(first, SIGTERM);
    waitpid(first, nullptr, 0);
    g_spawn_close_pid(first);
}

// With no session bus to meet on, a lock file keeps to one copy: in the runtime folder, or
// without one in the configuration folder.
TEST(Program, WithoutASessionBusASecondStartEndsWithZero) {
    quilby::test::TempDir dir;
    const std::string no_bus = "unix:path=" + (dir.path() / "no-bus").string();
    for (bool runtime_dir : {true, false}) {
        std::map<std::string, std::optional<std::string>> changes{{"DBUS_SESSION_BUS_ADDRESS", no_bus}};
        if (!runtime_dir) changes["XDG_RUNTIME_DIR"] = std::nullopt;
        char** env = environment(changes);
        char* argv[] = {const_cast<char*>(kProgram.c_str()), nullptr};
        GPid first = 0;
        ASSERT_TRUE(g_spawn_async(nullptr, argv, env, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &first, nullptr));
        std::string window;
        EXPECT_TRUE(wait_for([&] { return !(window = visible_main_window()).empty(); }))
            << "the main window never showed; runtime folder: " << runtime_dir;

        char** without_display = g_environ_unsetenv(g_strdupv(env), "DISPLAY");
        for (char** second_env : {env, without_display}) {
            Finished again = start_again({kProgram}, second_env);
            EXPECT_TRUE(again.exited);
            EXPECT_EQ(again.code, 0) << again.err;
            EXPECT_EQ(again.err,
                      "quilby Sync is already running, but this start could not reach it: there is no usable session "
                      "bus.\n");
            EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0) << "the first copy ended";
        }
        EXPECT_EQ(visible_main_window(), window) << "a second copy opened a window";
        g_strfreev(without_display);
        g_strfreev(env);
        kill(first, SIGTERM);
        waitpid(first, nullptr, 0);
        g_spawn_close_pid(first);
        ASSERT_TRUE(wait_for([] { return visible_main_window().empty(); }));
    }
}

TEST(Program, WithoutADisplayItSaysWhyAndFails) {
    char** env = g_environ_setenv(g_get_environ(), "DISPLAY", ":4242", TRUE);
    Finished result = run({kProgram}, env);
    g_strfreev(env);
    EXPECT_TRUE(result.exited);
    EXPECT_NE(result.code, 0);
    EXPECT_TRUE(result.err.starts_with("quilby Sync could not start: cannot open display: :4242")) << result.err;
    EXPECT_EQ(result.out, "");
}

}  // namespace
