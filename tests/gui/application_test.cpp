// ctest: lock=x11,keyring
// The application run in a child process of the test: the setup hook with the configured window
// in place, a failed setup, and exit codes. (It owns the application id on the session bus, as
// the real program does.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/gtk/application.h"

namespace quilby {
namespace {

int run(Hooks hooks) {
    char program[] = "quilby-sync";
    char* argv[] = {program, nullptr};
    return run_application(1, argv, std::move(hooks));
}

class Application : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Application, FailedSetupEndsStartUpWithItsMessage) {
    Hooks hooks;
    hooks.setup = [](AppHandle& app, const std::vector<std::string>& args) -> std::expected<void, std::string> {
        if (!app.window_exists("main") || args != std::vector<std::string>{"quilby-sync"})
            return std::unexpected("setup ran too early");
        return std::unexpected("The tray icon could not be made.");
    };
    EXPECT_EXIT(std::exit(run(std::move(hooks))), ::testing::ExitedWithCode(1),
                "quilby Sync could not start: The tray icon could not be made\\.\n");
}

TEST_F(Application, ExitEndsTheLoopWithTheGivenCode) {
    for (int code : {0, 3}) {
        Hooks hooks;
        hooks.setup = [code](AppHandle& app, const std::vector<std::string>&) -> std::expected<void, std::string> {
            // As the tray's Quit does, from a thread of its own: the loop is running by then.
            std::thread([&app, code] { app.exit(code); }).detach();
            return {};
        };
        EXPECT_EXIT(std::exit(run(std::move(hooks))), ::testing::ExitedWithCode(code), "") << code;
    }
}

}  // namespace
}  // namespace quilby
