/*
 * Drives worker_pass one pass at a time with a fake clock, a fake site reached through
 * QUILBY_SITE, and a fake app. It checks what each pass does to the shared AppState, to the
 * addon's SyncApp.lua and to the site. A pass first asks for a ten-second pause. It then keeps the
 * marker and price table in SyncApp.lua current, and then runs a scheduled upload unless something
 * holds it back. Time moves only when a test changes now between passes.
 */
#include "sync/worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/fake_app.h"
#include "support/fake_site.h"
#include "support/game_files.h"
#include "support/temp_dir.h"
#include "support/time_limit.h"

namespace quilby {
namespace {

using test::FakeResponse;

// The clock's starting time in seconds; SetUp also records it as the last upload run.
constexpr std::uint64_t kStart = 1'700'000'000;
const std::string kPricesPath = "/api/v1/sync/prices";
const std::string kUploadPath = "/api/v1/ledger/upload";
const std::string kMarkerComment = "-- Written by quilby Sync so the addon knows the app is set up on this computer.\n";
const std::string kUnlinked =
    "-- quilby Sync (the optional Windows app) rewrites this file to tell the addon it is set up "
    "on this computer.\nQuilbySyncApp = nil\n";

std::string marker(std::uint64_t seen) {
    return kMarkerComment + "QuilbySyncApp = { version = \"0.3.0\", seen = " + std::to_string(seen) + " }\n";
}

class Worker : public ::testing::Test {
protected:
    // The price reply has an apostrophe in the house name and keys 9 before 7; the written Lua
    // drops the apostrophe and sorts the keys.
    void SetUp() override {
        setenv("QUILBY_SITE", site.base_url().c_str(), 1);
        AppState initial;
        initial.settings.folder = folder;
        initial.settings_path = dir / "settings.json";
        initial.upload_key = "qbk_secret";
        initial.last_run = kStart;
        shared = Shared::make(std::move(initial));
        site.on("GET", kPricesPath,
                FakeResponse::json(R"({"at":5,"house":"Ash bringer's","prices":{"9":[3],"7":[1,2]}})"));
        site.on("POST", kUploadPath, FakeResponse::json(R"({"new":1})"));
    }
    void TearDown() override { unsetenv("QUILBY_SITE"); }

    void pass() {
        // The sleep callback does not sleep. It records the pause and how many requests the site
        // had seen by then.
        const WorkerClock clock{[this](std::chrono::seconds pause) {
                                    pauses.push_back(pause);
                                    requests_at_pause = site.requests().size();
                                },
                                [this] { return now; }};
        worker_pass(app, shared, clock);
    }

    std::filesystem::path lua() const { return dir / "_forever_/Interface/AddOns/QuilbyLedger/SyncApp.lua"; }
    // Writes SyncApp.lua with an old modification time, so that a rewrite shows.
    void write_lua(std::string_view text) {
        test::write_file(lua(), text);
        test::set_mtime(lua(), 1000);
    }
    // A missing file also gives false, since stat fails.
    bool lua_written() const {
        struct stat st {};
        return stat(lua().c_str(), &st) == 0 && st.st_mtim.tv_sec != 1000;
    }
    void add_saved(std::uint64_t modified) { test::write_saved_file(folder, "ACC", "data", modified); }
    std::size_t price_requests() const { return site.requests_to(kPricesPath).size(); }
    // Every upload run, even with nothing to send, leaves one status event, so this counts runs.
    std::size_t upload_runs() const { return app.status_events().size(); }
    void edit(const std::function<void(AppState&)>& change) {
        auto s = shared.app_state->lock();
        change(*s);
    }
    AppState state() { return *shared.app_state->lock(); }

    test::TempDir dir;
    std::string folder = (dir / "_forever_").string();
    test::FakeSite site;
    test::FakeApp app;
    Shared shared;
    std::uint64_t now = kStart;
    std::vector<std::chrono::seconds> pauses;
    // Starts at 99, so a pause that never happens cannot pass for one taken before any request.
    std::size_t requests_at_pause = 99;
};

TEST_F(Worker, PassBeginsWithTheTenSecondPause) {
    write_lua("");
    pass();
    EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{std::chrono::seconds(10)}));
    EXPECT_EQ(requests_at_pause, 0u);
    EXPECT_EQ(price_requests(), 1u);
}

TEST_F(Worker, MarkerThenPriceTableInOnePass) {
    write_lua("-- old\nQuilbyPrices = { at = 1, house = \"\", p = {} }\n");
    pass();
    EXPECT_EQ(test::read_file(lua()),
              marker(kStart) + "QuilbyPrices = { at = 5, house = \"Ash bringers\", p = {[7]={1,2},[9]={3},} }\n");
    const auto got = site.requests_to(kPricesPath);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].target, kPricesPath);
    EXPECT_EQ(got[0].header("Authorization"), "Bearer qbk_secret");
    EXPECT_EQ(got[0].body, "");
    // last_prices becomes the time of the fetch.
    EXPECT_EQ(state().last_prices, kStart);
}

TEST_F(Worker, SameTableIsNotRewrittenAndFetchesWaitTheirTurn) {
    const std::string current =
        marker(kStart) + "QuilbyPrices = { at = 5, house = \"Ash bringers\", p = {[7]={1,2},[9]={3},} }\n";
    write_lua(current);
    pass();
    EXPECT_EQ(price_requests(), 1u);
    EXPECT_FALSE(lua_written());

    // A fetch waits a full kPricesEvery after the last one, so one second short asks nothing.
    now += kPricesEvery - 1;
    pass();
    EXPECT_EQ(price_requests(), 1u);
    now += 1;
    pass();
    EXPECT_EQ(price_requests(), 2u);
    EXPECT_FALSE(lua_written());
}

TEST_F(Worker, FailedPriceFetchWaitsAFullInterval) {
    site.on("GET", kPricesPath, FakeResponse{.status = 500});
    write_lua(marker(kStart));
    pass();
    EXPECT_EQ(price_requests(), 1u);
    EXPECT_FALSE(lua_written());
    // A failed fetch sets no error, yet it counts as the last fetch: nothing is asked 1790 s
    // later, and a request follows at 1800 s.
    EXPECT_EQ(state().error, std::nullopt);

    site.on("GET", kPricesPath, FakeResponse::json(R"({"at":1,"prices":null})"));  // unreadable
    now += 1790;
    pass();
    EXPECT_EQ(price_requests(), 1u);
    now += 10;
    pass();
    EXPECT_EQ(price_requests(), 2u);
    EXPECT_EQ(test::read_file(lua()), marker(kStart));
}

TEST_F(Worker, LinkedWithoutFolderUsesUpThePriceAttempt) {
    // With no folder there is no request and no upload, yet last_prices moves to now, so the
    // folder set 10 s later still waits out the interval.
    edit([](AppState& s) { s.settings.folder.reset(); });
    pass();
    EXPECT_EQ(price_requests(), 0u);
    EXPECT_EQ(state().last_prices, kStart);
    EXPECT_EQ(upload_runs(), 0u);

    edit([this](AppState& s) { s.settings.folder = folder; });
    write_lua(marker(kStart));
    now += 10;
    pass();
    EXPECT_EQ(price_requests(), 0u);
}

TEST_F(Worker, MissingFileIsNeverCreated) {
    pass();
    pass();
    EXPECT_FALSE(std::filesystem::exists(lua()));
    EXPECT_EQ(price_requests(), 1u);  // fetched, but there is nowhere to write
}

TEST_F(Worker, NotLinkedWritesTheUnlinkedTextOnce) {
    // Without an upload key, the marker and price table give way to the unlinked text; a file
    // already holding it is not rewritten, and no request is made.
    edit([](AppState& s) { s.upload_key.reset(); });
    write_lua(marker(42) + "QuilbyPrices = { at = 1, house = \"\", p = {} }\n");
    pass();
    EXPECT_EQ(test::read_file(lua()), kUnlinked);
    write_lua(kUnlinked);
    pass();
    EXPECT_FALSE(lua_written());
    EXPECT_TRUE(site.requests().empty());
    EXPECT_EQ(upload_runs(), 0u);
}

TEST_F(Worker, SyncAppThatIsNoRegularFileIsLeftAlone) {
    std::filesystem::create_directories(lua().parent_path());
    // Opening a FIFO to read blocks until a writer comes, and /dev/zero never ends; the pass must
    // still finish in time and run its upload.
    for (const bool pipe : {true, false}) {
        SCOPED_TRACE(pipe ? "pipe" : "link to /dev/zero");
        std::filesystem::remove(lua());
        if (pipe) {
            ASSERT_EQ(::mkfifo(lua().c_str(), 0600), 0);
        } else {
            std::filesystem::create_symlink("/dev/zero", lua());
        }
        const std::size_t runs = upload_runs();
        // The pass neither waits for a writer nor reads without end, and goes on to its uploads.
        test::run_or_fail([this] { pass(); });
        EXPECT_EQ(upload_runs(), runs + 1);
        now += 10;
    }
}

TEST_F(Worker, InvalidUtf8FileIsLeftAlone) {
    write_lua("-- \xFF\n");
    pass();
    EXPECT_FALSE(lua_written());
}

TEST_F(Worker, MarkerFollowsLastSyncAndAge) {
    edit([](AppState& s) {
        s.settings.last_sync = 77;
        s.last_prices = kStart + 86'399;  // prices not due
        s.settings.schedule = "manual";
    });
    const std::string current = kMarkerComment +
                                "QuilbySyncApp = { version = \"0.3.0\", seen = " + std::to_string(kStart) +
                                ", uploaded = 77 }\n";
    write_lua(current);
    // seen is 86399 s old and prices are not due, yet nothing is rewritten. Only the changed
    // last_sync brings a rewrite, with seen set to now.
    now = kStart + 86'399;
    pass();
    EXPECT_FALSE(lua_written());

    edit([](AppState& s) { s.settings.last_sync = 78; });
    pass();
    EXPECT_EQ(test::read_file(lua()), kMarkerComment + "QuilbySyncApp = { version = \"0.3.0\", seen = " +
                                          std::to_string(now) + ", uploaded = 78 }\n");
}

TEST_F(Worker, ScheduleInMinutes) {
    // With "5", runs come 300 s apart: 290 s after last_run nothing runs and last_run stays put,
    // while at 300 s a run starts and last_run becomes now.
    edit([](AppState& s) {
        s.settings.schedule = "5";
        s.last_run = kStart - 290;
    });
    pass();
    EXPECT_EQ(upload_runs(), 0u);
    EXPECT_EQ(state().last_run, kStart - 290);

    now = kStart + 10;
    pass();
    EXPECT_EQ(upload_runs(), 1u);
    EXPECT_EQ(state().last_run, kStart + 10);

    now += 290;
    pass();
    EXPECT_EQ(upload_runs(), 1u);
    now += 10;
    pass();
    EXPECT_EQ(upload_runs(), 2u);
}

TEST_F(Worker, SavedScheduleUploadsChangedFilesWithANotification) {
    add_saved(kStart - 60);
    // The reply's "new":1 becomes the notification text.
    pass();
    EXPECT_EQ(site.requests_to(kUploadPath).size(), 1u);
    ASSERT_EQ(app.calls_of("notify").size(), 1u);
    EXPECT_EQ(app.calls_of("notify")[0].b, "1 new record sent to your ledger.");
    EXPECT_EQ(state().last_run, kStart);
    // The accepted upload makes the prices due again on the next pass.
    EXPECT_EQ(state().last_prices, 0u);

    now += 10;
    pass();
    EXPECT_EQ(upload_runs(), 2u);                         // a run on every pass...
    EXPECT_EQ(site.requests_to(kUploadPath).size(), 1u);  // ...that sends only changed files
    EXPECT_EQ(price_requests(), 2u);
}

TEST_F(Worker, IdleMinuteInSavedLeavesTheSettingsFileAlone) {
    add_saved(kStart - 60);
    write_lua(marker(kStart));
    pass();  // the file is sent and the settings saved
    const std::filesystem::path settings = dir / "settings.json";
    // Held open, the file keeps its inode number to itself.
    const int held = ::open(settings.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    struct stat before {};
    ASSERT_EQ(::fstat(held, &before), 0);
    // Six more passes, 10 s apart, each count as a run but send nothing new and leave
    // settings.json untouched.
    for (int i = 0; i < 6; ++i) {
        now += 10;
        pass();
    }
    EXPECT_EQ(upload_runs(), 7u);
    struct stat after {};
    ASSERT_EQ(::stat(settings.c_str(), &after), 0);
    ::close(held);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(Worker, NoScheduledUploadWhenHeldBack) {
    struct Case {
        std::string name;
        std::function<void(AppState&)> change;
        bool prices;
    };
    // Each case starts from a fresh state; prices are still fetched under a manual schedule, a
    // pause or a pending retry, but not while linking or unlinked.
    const Case cases[] = {
        {"manual", [](AppState& s) { s.settings.schedule = "manual"; }, true},
        {"paused", [](AppState& s) { s.settings.paused = true; }, true},
        {"linking", [](AppState& s) { s.linking = true; }, false},
        {"retry later", [](AppState& s) { s.retry_after = kStart + 1; }, true},
        {"not linked", [](AppState& s) { s.upload_key.reset(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        edit([&](AppState& s) {
            s = AppState{};
            s.settings.folder = folder;
            s.settings_path = dir / "settings.json";
            s.upload_key = "qbk_secret";
            c.change(s);
        });
        site.clear_requests();
        app.clear();
        add_saved(kStart - 60);
        write_lua(marker(kStart));
        pass();
        EXPECT_EQ(upload_runs(), 0u);
        EXPECT_EQ(price_requests(), c.prices ? 1u : 0u);
    }
    // Once retry_after is reached, uploads resume.
    edit([](AppState& s) {
        s = AppState{};
        s.upload_key = "qbk_secret";
        // retry_after equal to now no longer holds uploads back.
        s.retry_after = kStart;
    });
    edit([this](AppState& s) {
        s.settings.folder = folder;
        s.settings_path = dir / "settings.json";
    });
    pass();
    EXPECT_EQ(upload_runs(), 1u);
}

}  // namespace
}  // namespace quilby
