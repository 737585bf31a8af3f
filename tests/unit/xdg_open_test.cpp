#include "platform/linux/xdg_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"

namespace quilby {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// A stand-in opener that writes each argument it got on a line of its own.
std::filesystem::path fake_opener(const TempDir& dir, const std::filesystem::path& record) {
    auto script = dir / "bin" / "xdg-open";
    write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record.string() +
                           "'; done\n"
                           "touch '" +
                           record.string() + ".done'\n");
    chmod(script.c_str(), 0755);
    return script;
}

bool wait_for_file(const std::filesystem::path& path) {
    for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::filesystem::exists(path);
}

// True once this process has no child left, ended or not: every opener run was reaped.
bool all_children_reaped() {
    for (int i = 0; i < 1500; ++i) {
        siginfo_t info{};
        // WNOWAIT: only looks, so that the test itself reaps nothing.
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(XdgOpener, PassesTheAddressAsOneArgumentWithoutAShellAndLeavesNoChild) {
    TempDir dir;
    auto record = dir / "opened";
    fake_opener(dir, record);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);

    const std::string url = "https://quilby.app/search?q=a b;touch '" + (dir / "pwned").string() + "'&x=$(id)`id`";
    auto opened = XdgOpener().open_url(url);
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(opened.has_value()) << opened.error();

    ASSERT_TRUE(wait_for_file(record.string() + ".done"));
    EXPECT_EQ(read_file(record), url + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
    // Nothing is left for this process to reap.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(XdgOpener, ReportsAProgramThatCannotStart) {
    TempDir dir;
    auto missing = XdgOpener((dir / "no-such-opener").string()).open_url("https://quilby.app/ledger");
    ASSERT_FALSE(missing.has_value());
    EXPECT_FALSE(missing.error().empty());

    write_file(dir / "not-executable", "#!/bin/sh\n");
    EXPECT_FALSE(XdgOpener((dir / "not-executable").string()).open_url("https://quilby.app/").has_value());
}

// xdg-open says that it failed by its exit status, at once when no browser is set (3). A
// browser may keep it running for as long as the browser runs: still going after 3 seconds,
// it counts as opened, whatever it ends with later.
TEST(XdgOpener, ExitStatusWithinThreeSecondsIsTheVerdict) {
    struct Case {
        const char* name;
        const char* script;  // what the opener does
        bool opened;
        const char* message;
        bool outlasts = false;  // still running when the verdict came
    };
    const Case cases[] = {
        {"exit 0", "exit 0", true, ""},
        {"exit 3", "exit 3", false, "exit status 3"},
        {"exit 4 after 1 s", "sleep 1; exit 4", false, "exit status 4"},
        {"killed", "kill -9 $$", false, "signal 9"},
        {"runs past 3 s", "sleep 5; exit 3", true, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto ended = dir / "ended";
        const auto opener = dir / "opener";
        write_file(opener, std::string("#!/bin/sh\ntrap 'touch \"") + ended.string() + "\"' EXIT\n" + c.script + "\n");
        chmod(opener.c_str(), 0755);

        auto opened = XdgOpener(opener.string()).open_url("https://quilby.app/link?port=1");
        const bool ran_on = !std::filesystem::exists(ended);
        EXPECT_EQ(opened.has_value(), c.opened) << (opened ? "" : opened.error());
        if (!opened) {
            EXPECT_NE(opened.error().find(c.message), std::string::npos) << opened.error();
        }
        // A run still going is not waited for.
        if (c.outlasts) {
            EXPECT_TRUE(ran_on);
        }
        EXPECT_TRUE(all_children_reaped());
    }
}

TEST(XdgOpener, WithoutWaitingReturnsAtOnceAndStillReaps) {
    TempDir dir;
    const auto ended = dir / "ended";
    const auto opener = dir / "opener";
    write_file(opener, "#!/bin/sh\nsleep 2\ntouch '" + ended.string() + "'\nexit 3\n");
    chmod(opener.c_str(), 0755);

    XdgOpener(opener.string()).open_url_no_wait("https://quilby.app/ledger");
    EXPECT_FALSE(std::filesystem::exists(ended));
    EXPECT_TRUE(all_children_reaped());
    EXPECT_TRUE(std::filesystem::exists(ended));
}

}  // namespace
}  // namespace quilby
