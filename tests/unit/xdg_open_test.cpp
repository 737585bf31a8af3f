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
    write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record.string() + "'; done\n"
                       "touch '" + record.string() + ".done'\n");
    chmod(script.c_str(), 0755);
    return script;
}

bool wait_for_file(const std::filesystem::path& path) {
    for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::filesystem::exists(path);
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

}  // namespace
}  // namespace quilby
