// ctest: lock=keyring
#include "sync/upload.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "site/key_store.h"
#include "support/fake_app.h"
#include "support/fake_site.h"
#include "support/game_files.h"
#include "support/temp_dir.h"
#include "support/time_limit.h"
#include "sync/status.h"
#include "wow/saved_files.h"

namespace quilby {
namespace {

using test::FakeResponse;
using namespace std::string_literals;

// A fixed clock: run passes now, which starts at this value, so stored times and retry_after can
// be compared exactly.
constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::string_view kUploadPath = "/api/v1/ledger/upload";
// The exact wording shown to the user when the site rejects the key, checked after a 401.
const std::string kRemoved = "This computer was removed from your quilby account. Link it again to keep uploading.";
// The message a forced run records when no saved file is ready to send.
const std::string kNoFile = "No saved file found yet. Log out of the game or type /reload, then try again.";

// Before each test the fixture points QUILBY_SITE at the fake site and builds shared state with a
// folder under the temp dir, a settings path and an upload key.
class Upload : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QUILBY_SITE", site.base_url().c_str(), 1);
        AppState initial;
        initial.settings.folder = folder();
        initial.settings_path = dir / "config" / "settings.json";
        initial.upload_key = "qbk_secret";
        shared = Shared::make(std::move(initial));
    }
    // The variable is unset so no later test reaches this test's fake site.
    void TearDown() override { unsetenv("QUILBY_SITE"); }

    std::string folder() const { return (dir / "_forever_").string(); }

    // Writes a saved file for the account with the given modification time; the returned path is
    // the key used in settings.uploaded.
    std::string add_saved(const std::string& account, std::string_view bytes, std::uint64_t modified) {
        return test::write_saved_file(dir / "_forever_", account, bytes, modified);
    }

    // The clock lambda reads the member now on every call, so a test can move time between runs.
    void run(bool forced, bool notify = false) {
        upload_saved_files(app, shared, forced, notify, [this] { return now; });
    }
    // Returns a copy taken under the lock, so assertions do not hold it.
    AppState state() { return *shared.app_state->lock(); }
    void edit(const std::function<void(AppState&)>& change) {
        auto s = shared.app_state->lock();
        change(*s);
    }
    std::vector<test::SiteRequest> uploads() const { return site.requests_to(std::string(kUploadPath)); }
    // Queued responses are given one per upload request, in order.
    void answer(std::vector<FakeResponse> responses) {
        site.queue("POST", std::string(kUploadPath), std::move(responses));
    }
    // Reloads the settings from disk so a test can check that what was saved matches memory.
    Config saved_settings() { return load_settings(state().settings_path); }

    test::TempDir dir;
    test::FakeSite site;
    test::FakeApp app;
    Shared shared;
    std::uint64_t now = kNow;
};

// The body must arrive byte for byte, with its CR, high bytes and embedded NUL. A success records
// the file's "mtime:size" fingerprint, sets last_sync to now, clears the error, resets last_prices
// and retry_after to 0, saves settings, notifies once and sends one status event.
TEST_F(Upload, RequestAsTheSiteSeesItAndSuccessRecorded) {
    static constexpr char kBytes[] = "QuilbyLedgerDB = {\r\n\"\xFF\xFE\"\0 }\n";
    // sizeof minus one drops only the terminating NUL and keeps the embedded one.
    const std::string bytes(kBytes, sizeof kBytes - 1);
    const std::string path = add_saved("ACC", bytes, kNow - 10);
    edit([](AppState& s) {
        s.error = "old alert";
        s.last_prices = 123;
    });
    answer({FakeResponse::json(R"({"new":1,"total":9,"addon_version":"1.0","loot":{"on":true,"sources":2}})")});

    run(true, true);

    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, kUploadPath);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer qbk_secret");
    EXPECT_EQ(sent[0].header("Content-Type"), "text/plain");
    EXPECT_EQ(sent[0].body, bytes);

    const AppState s = state();
    // For example "1699999990:" followed by the byte count of the body.
    const std::string fp = std::to_string(kNow - 10) + ":" + std::to_string(bytes.size());
    EXPECT_EQ(s.settings.uploaded.at(path), fp);
    EXPECT_EQ(s.settings.last_sync, kNow);
    EXPECT_EQ(s.settings.last_message, "1 new record uploaded.");
    EXPECT_EQ(s.error, std::nullopt);
    EXPECT_EQ(s.last_prices, 0u);
    EXPECT_EQ(s.retry_after, 0u);
    EXPECT_EQ(saved_settings(), s.settings);

    const auto notes = app.calls_of("notify");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].a, "quilby Sync");
    EXPECT_EQ(notes[0].b, "1 new record sent to your ledger.");
    ASSERT_EQ(app.status_events().size(), 1u);
    EXPECT_EQ(app.status_events()[0], serialize_status(build_status(app, *shared.app_state)));
}

// The new counts 1 and 2 are summed into one message and one notification, in the plural form.
TEST_F(Upload, RecordsOfSeveralFilesAreSummed) {
    add_saved("A", "a", kNow - 10);
    add_saved("B", "bb", kNow - 20);
    answer({FakeResponse::json(R"({"new":1})"), FakeResponse::json(R"({"new":2})")});
    run(false, true);
    EXPECT_EQ(uploads().size(), 2u);
    EXPECT_EQ(state().settings.last_message, "3 new records uploaded.");
    EXPECT_EQ(state().settings.uploaded.size(), 2u);
    ASSERT_EQ(app.calls_of("notify").size(), 1u);
    EXPECT_EQ(app.calls_of("notify")[0].b, "3 new records sent to your ledger.");
}

// An empty object means zero new records, so last_sync is still set but no notification is sent.
TEST_F(Upload, EmptyAnswerIsUpToDateAndNotifiesNothing) {
    add_saved("A", "a", kNow - 10);
    answer({FakeResponse::json("{}")});
    run(false, true);
    EXPECT_EQ(state().settings.last_message, "Up to date. Nothing new since the last upload.");
    EXPECT_EQ(state().settings.last_sync, kNow);
    EXPECT_TRUE(app.calls_of("notify").empty());
}

// Every failure sets the error, sets retry_after to now + 300, leaves last_message and last_sync
// alone, and still saves settings. Among these cases only the 409 answer records the file's
// fingerprint.
TEST_F(Upload, FailuresOfTheOnlyFile) {
    struct Case {
        std::string name;
        FakeResponse response;
        std::string error;
        bool recorded;
    };
    const Case cases[] = {
        {"null addon_version", FakeResponse::json(R"({"new":1,"addon_version":null})"),
         "quilby.app sent an answer this app did not understand.", false},
        {"text", FakeResponse{.status = 200, .body = "ok"}, "quilby.app sent an answer this app did not understand.",
         false},
        {"broken off", FakeResponse{.status = 200, .body = R"({"new":1}    )", .break_off_after = 3},
         "quilby.app sent an answer this app did not understand.", false},
        {"site message", FakeResponse::json(R"({"error":"The file is not a ledger."})", 422),
         "The file is not a ledger.", false},
        {"bare status", FakeResponse{.status = 503, .body = "<html>busy</html>"}, "quilby.app answered with error 503.",
         false},
        {"nothing recorded", FakeResponse::json(R"({"error":"Old addon, nothing recorded."})", 409),
         "Old addon, nothing recorded.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new settings path and new shared state, so no earlier case's record or
        // error carries over. add_saved still rewrites the same file in the fixture's folder.
        test::TempDir fresh;
        AppState initial;
        initial.settings.folder = folder();
        initial.settings.last_message = "earlier line";
        initial.settings_path = fresh / "settings.json";
        initial.upload_key = "qbk_secret";
        shared = Shared::make(std::move(initial));
        const std::string path = add_saved("A", "a", kNow - 10);
        // Requests are cleared so that uploads() counts only this case.
        site.clear_requests();
        answer({c.response});

        run(false);

        const AppState s = state();
        EXPECT_EQ(s.error, c.error);
        EXPECT_EQ(s.retry_after, kNow + 300);
        EXPECT_EQ(s.settings.last_message, "earlier line");
        EXPECT_EQ(s.settings.last_sync, std::nullopt);
        EXPECT_EQ(s.settings.uploaded.contains(path), c.recorded);
        EXPECT_EQ(saved_settings(), s.settings);

        // A recorded file is not sent again by a scheduled run.
        site.clear_requests();
        // The same answer is queued again, so a file that was not recorded can be sent a second
        // time.
        answer({c.response});
        run(false);
        EXPECT_EQ(uploads().size(), c.recorded ? 0u : 1u);
    }
}

TEST_F(Upload, NoAnswerAtAll) {
    // Nothing listens on port 1 of the loopback address, so the request fails before any answer
    // arrives.
    setenv("QUILBY_SITE", "http://127.0.0.1:1", 1);
    add_saved("A", "a", kNow - 10);
    run(true);
    EXPECT_EQ(state().error, "Could not reach quilby.app. Check your internet connection.");
    EXPECT_EQ(state().retry_after, kNow + 300);
}

// A file one byte over kMaxUploadBytes is not sent. A later failure would replace an earlier
// error, so the too-large message surviving shows that the directory was passed over without an
// error of its own.
TEST_F(Upload, UnreadableAndOversizedFilesAreNotSent) {
    add_saved("BIG", std::string(kMaxUploadBytes + 1, 'x'), kNow - 20);
    // A folder where the file should be is no saved file. Older, so it would be tried last.
    const auto odd = dir / "_forever_" / "WTF" / "Account" / "DIR" / "SavedVariables" / "QuilbyLedger.lua";
    std::filesystem::create_directories(odd);
    test::set_mtime(odd, kNow - 30);
    run(true);
    EXPECT_TRUE(uploads().empty());
    EXPECT_EQ(state().error, "The saved file is too large to upload.");
    EXPECT_EQ(state().retry_after, kNow + 300);
    EXPECT_TRUE(state().settings.uploaded.empty());
}

// The file is listed as a regular file and then replaced by a FIFO while the first upload waits.
// The run must report a read error for it instead of blocking on the pipe.
TEST_F(Upload, SavedFileTurnedIntoAPipeIsNotWaitedFor) {
    add_saved("A", "a", kNow - 10);
    const std::string odd = add_saved("ODD", "o", kNow - 20);
    // Listed as a file, it turns into a pipe while A is sent; then it is read.
    site.handle("POST", std::string(kUploadPath), [odd](const test::SiteRequest&) {
        std::filesystem::remove(odd);
        (void)::mkfifo(odd.c_str(), 0600);
        return FakeResponse::json(R"({"error":"First."})", 400);
    });
    // run_or_fail fails the test rather than letting it hang if the run blocks.
    test::run_or_fail([this] { run(true); });
    EXPECT_EQ(uploads().size(), 1u);
    EXPECT_EQ(state().error, "Could not read the saved file: No such file or directory");
    EXPECT_TRUE(state().settings.uploaded.empty());
}

// A body of exactly kMaxUploadBytes is sent in full, so the size limit is inclusive.
TEST_F(Upload, SixMillionBytesAreAllowed) {
    const std::string bytes(kMaxUploadBytes, 'y');
    add_saved("A", bytes, kNow - 10);
    answer({FakeResponse::json("{}")});
    run(true);
    ASSERT_EQ(uploads().size(), 1u);
    EXPECT_EQ(uploads()[0].body, bytes);
    EXPECT_EQ(state().error, std::nullopt);
}

// Files go newest first, so B's error is the last one set and is the one kept.
TEST_F(Upload, TheSecondOfTwoFailuresWins) {
    add_saved("A", "a", kNow - 10);
    add_saved("B", "b", kNow - 20);
    answer({FakeResponse::json(R"({"error":"First."})", 400), FakeResponse::json(R"({"error":"Second."})", 400)});
    run(false);
    EXPECT_EQ(state().error, "Second.");
}

// One success clears the old alert and retry_after even though a later file fails, and only the
// accepted file gets a fingerprint.
TEST_F(Upload, SuccessBeatsALaterFailure) {
    add_saved("A", "a", kNow - 10);
    const std::string failed = add_saved("B", "b", kNow - 20);
    edit([](AppState& s) { s.error = "old alert"; });
    answer({FakeResponse::json(R"({"new":4})"), FakeResponse::json(R"({"error":"Second."})", 400)});
    run(false);
    const AppState s = state();
    EXPECT_EQ(s.settings.last_message, "4 new records uploaded.");
    EXPECT_EQ(s.error, std::nullopt);
    EXPECT_EQ(s.retry_after, 0u);
    EXPECT_EQ(s.settings.uploaded.size(), 1u);
    EXPECT_FALSE(s.settings.uploaded.contains(failed));
}

// Scheduled runs skip files modified less than 4 s before now, including files dated in the
// future. Here READY (4 s old) is sent, while FRESH (3 s) and FUTURE (+60 s) are not.
TEST_F(Upload, FourSecondRuleAndForcedRuns) {
    const std::string fresh = add_saved("FRESH", "f", kNow - 3);
    const std::string ready = add_saved("READY", "r", kNow - 4);
    add_saved("FUTURE", "u", kNow + 60);
    site.on("POST", std::string(kUploadPath), FakeResponse::json("{}"));

    run(false);
    ASSERT_EQ(uploads().size(), 1u);
    EXPECT_EQ(uploads()[0].body, "r");

    // Unchanged fingerprint: a scheduled run sends nothing but still saves and reports.
    std::filesystem::remove(state().settings_path);
    site.clear_requests();
    app.clear();
    run(false);
    EXPECT_TRUE(uploads().empty());
    EXPECT_TRUE(std::filesystem::exists(state().settings_path));
    EXPECT_EQ(app.status_events().size(), 1u);

    // Forced: sent again although unchanged.
    run(true);
    EXPECT_EQ(uploads().size(), 1u);

    // Once old enough, the fresh file goes too.
    site.clear_requests();
    // One second later FRESH is exactly 4 s old and qualifies, which shows the boundary is
    // inclusive.
    now += 1;
    run(false);
    ASSERT_EQ(uploads().size(), 1u);
    EXPECT_EQ(uploads()[0].body, "f");
    EXPECT_TRUE(state().settings.uploaded.contains(fresh));
    EXPECT_TRUE(state().settings.uploaded.contains(ready));
}

// A forced run with only a too-fresh file writes kNoFile but keeps the existing error.
TEST_F(Upload, ForcedWithNothingToSend) {
    add_saved("FRESH", "f", kNow - 1);
    edit([](AppState& s) { s.error = "kept"; });
    run(true);
    EXPECT_EQ(state().settings.last_message, kNoFile);
    EXPECT_EQ(state().error, "kept");
    // Not forced: no line at all.
    edit([](AppState& s) { s.settings.last_message.reset(); });
    run(false);
    EXPECT_EQ(state().settings.last_message, std::nullopt);
    EXPECT_TRUE(uploads().empty());
}

// The first pass removes the folder; the second restores it and removes the key. In both cases the
// run returns before any request, app call, settings write or message.
TEST_F(Upload, ReturnsAtOnceWithoutFolderOrKey) {
    add_saved("A", "a", kNow - 10);
    for (int i = 0; i < 2; ++i) {
        edit([this, i](AppState& s) {
            if (i == 0) s.settings.folder.reset();
            if (i == 1) {
                s.settings.folder = folder();
                s.upload_key.reset();
            }
        });
        run(true, true);
    }
    EXPECT_TRUE(site.requests().empty());
    EXPECT_TRUE(app.calls().empty());
    EXPECT_FALSE(std::filesystem::exists(state().settings_path));
    EXPECT_EQ(state().settings.last_message, std::nullopt);
}

// A 401 on the second file stops the run before the third. The key is cleared from state and the
// keyring and the account name is cleared. The error becomes kRemoved, while last_sync,
// last_message, retry_after and last_prices keep their values. The accepted file still gets its
// fingerprint.
TEST_F(Upload, RemovedComputerAfterOneAcceptedFile) {
    auto entry = site::upload_key_entry();
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->write("qbk_secret"));
    const std::string first = add_saved("A", "a", kNow - 10);
    add_saved("B", "b", kNow - 20);
    add_saved("C", "c", kNow - 30);
    edit([](AppState& s) {
        s.settings.account_name = "Ann";
        s.settings.last_sync = 5;
        s.settings.last_message = "before";
        s.settings.uploaded["/elsewhere"] = "1:1";
        s.last_prices = 77;
    });
    answer({FakeResponse::json(R"({"new":2})"), FakeResponse::json(R"({"error":"gone"})", 401)});

    run(false, true);

    EXPECT_EQ(uploads().size(), 2u);  // the third file is not tried
    const AppState s = state();
    EXPECT_EQ(s.upload_key, std::nullopt);
    EXPECT_EQ(s.settings.account_name, std::nullopt);
    EXPECT_EQ(s.error, kRemoved);
    EXPECT_EQ(s.settings.last_sync, 5u);
    EXPECT_EQ(s.settings.last_message, "before");
    EXPECT_EQ(s.retry_after, 0u);
    EXPECT_EQ(s.last_prices, 77u);
    // The existing "/elsewhere" entry plus the first file, which was accepted before the 401.
    EXPECT_EQ(s.settings.uploaded.size(), 2u);
    EXPECT_TRUE(s.settings.uploaded.contains(first));
    EXPECT_EQ(saved_settings(), s.settings);
    EXPECT_FALSE(entry->read().has_value());

    std::vector<std::string> trace;
    for (const auto& c : app.calls()) trace.push_back(c.what + " " + c.a);
    // After the notification for the accepted records, the main window is shown, unminimized and
    // focused, and only then is the status emitted.
    EXPECT_EQ(trace, (std::vector<std::string>{"notify quilby Sync", "show main", "unminimize main", "focus main",
                                               "emit status"}));
    EXPECT_EQ(app.calls_of("notify")[0].b, "2 new records sent to your ledger.");
    EXPECT_NE(app.status_events()[0].find(R"("linked":false)"), std::string::npos);
}

// A 401 for a key that was replaced or removed while the request was in flight must not clear the
// new link. The error stays clear, the file is not recorded and no window is shown, though one
// status event is still sent.
TEST_F(Upload, RefusedKeyThatWasReplacedMeanwhileTakesNothingAway) {
    struct Case {
        std::string label;
        std::optional<std::string> key_meanwhile;  // relinked with this key, or unlinked
    };
    const Case cases[] = {{"relinked", "qbk_new"}, {"unlinked", std::nullopt}};
    const std::string file = add_saved("A", "a", kNow - 10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto entry = site::upload_key_entry();
        ASSERT_TRUE(entry);
        ASSERT_TRUE(entry->write("qbk_secret"));
        edit([](AppState& s) {
            s.upload_key = "qbk_secret";
            s.settings.account_name = "Ann";
            s.error = "old line";
        });
        app.clear();
        // The link (or unlink) lands while the upload with the old key waits for its answer.
        site.handle("POST", std::string(kUploadPath), [&](const test::SiteRequest&) {
            auto store = site::upload_key_entry();
            edit([&](AppState& s) {
                s.upload_key = c.key_meanwhile;
                s.settings.account_name = c.key_meanwhile ? std::optional<std::string>("Bea") : std::nullopt;
                s.error.reset();
                if (c.key_meanwhile) {
                    (void)store->write(*c.key_meanwhile);
                } else {
                    (void)store->remove();
                }
            });
            return FakeResponse::json(R"({"error":"gone"})", 401);
        });

        run(true, true);

        const AppState s = state();
        EXPECT_EQ(s.upload_key, c.key_meanwhile);
        EXPECT_EQ(s.settings.account_name, c.key_meanwhile ? std::optional<std::string>("Bea") : std::nullopt);
        EXPECT_EQ(s.error, std::nullopt);
        EXPECT_FALSE(s.settings.uploaded.contains(file));
        const auto stored = entry->read();
        EXPECT_EQ(stored ? std::optional<std::string>(*stored) : std::nullopt, c.key_meanwhile);
        EXPECT_EQ(saved_settings(), s.settings);
        // The run still reports, but does not call the user back to link again.
        EXPECT_TRUE(app.calls_of("show").empty());
        EXPECT_EQ(app.status_events().size(), 1u);
    }
}

// The first answer is held back 300 ms. The handler records how many status events existed when
// each request arrived, so {0, 1} shows that the second run's request came only after the first
// run had reported.
TEST_F(Upload, TwoRunsStartedTogetherRunOneAfterTheOther) {
    add_saved("A", "a", kNow - 10);
    std::vector<std::size_t> events_seen;
    std::mutex seen_mutex;
    site.handle("POST", std::string(kUploadPath), [&](const test::SiteRequest&) {
        std::lock_guard lock(seen_mutex);
        events_seen.push_back(app.status_events().size());
        return FakeResponse{
            .status = 200, .body = "{}", .delay = std::chrono::milliseconds(events_seen.size() == 1 ? 300 : 0)};
    });
    std::thread first([&] { sync_now_job(app, shared); });
    // Waiting for the first request makes sure the first run is already inside its upload before
    // the second run starts.
    ASSERT_TRUE(site.wait_for_requests(1));
    std::thread second([&] { tray_sync_thread(app, shared); });
    first.join();
    second.join();
    std::lock_guard lock(seen_mutex);
    // The second run's request came only after the first run had sent its event.
    EXPECT_EQ(events_seen, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(app.status_events().size(), 2u);
}

// read_upload_result accepts an object or a positional array. Unknown keys are ignored even when
// they hold an out-of-range number, and trailing white space is allowed. Nulls or wrong types for
// known fields, -0, duplicate keys, trailing text, an embedded NUL, a five-element array and empty
// text are all rejected.
TEST(UploadResultReading, StrictRules) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> new_records;  // nullopt: unreadable
    };
    const Case cases[] = {
        {"{}", 0},
        {R"({"new":3,"other":[1,{"x":null}]})", 3},
        {R"({"new":1,"total":2,"addon_version":"v","loot":{"on":true,"sources":4}})", 1},
        {R"([5,6,"v",[true,1]])", 5},
        {R"([7])", 7},
        {"{} \r\n\t", 0},
        {R"({"new":null})", std::nullopt},
        {R"({"total":null})", std::nullopt},
        {R"({"addon_version":null})", std::nullopt},
        {R"({"loot":null})", std::nullopt},
        {R"({"loot":{"on":null}})", std::nullopt},
        {R"({"addon_version":5})", std::nullopt},
        {R"({"new":"1"})", std::nullopt},
        {R"({"new":-1})", std::nullopt},
        {R"({"new":1.5})", std::nullopt},
        {R"({"new":-0})", std::nullopt},
        {"{\"new\":4}\0<html>"s, std::nullopt},
        {R"({"new":4,"z":1e400})", 4},
        {R"({"new":1,"new":1})", std::nullopt},
        {R"({} x)", std::nullopt},
        {R"([1,2,"v",{},5])", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        auto r = read_upload_result(c.text);
        EXPECT_EQ(r.has_value(), c.new_records.has_value()) << c.text;
        // new_records is compared only when both the expected and the actual result are readable.
        if (r && c.new_records) {
            EXPECT_EQ(r->new_records, *c.new_records) << c.text;
        }
    }
}

}  // namespace
}  // namespace quilby
