// ctest: lock=x11
#include "platform/gtk/notifications.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

#include "core/clock.h"
#include "desktop_harness.h"
#include "platform/icons.h"
#include "support/fake_site.h"
#include "support/game_files.h"
#include "support/notifications.h"
#include "support/session_bus.h"
#include "support/temp_dir.h"
#include "sync/upload.h"

namespace quilby {
namespace {

using namespace std::chrono_literals;

// Runs test::use_private_session_bus once before the first test of the suite, so every test here
// shares what it sets up.
class Notifications : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::use_private_session_bus(); }
};

TEST_F(Notifications, ReachTheNotificationServerWithAppNameTitleAndBody) {
    test::NotificationDaemon daemon;
    ASSERT_TRUE(daemon.running());
    test::NotificationWatcher watcher;
    ASSERT_TRUE(watcher.monitoring());

    // The second argument is the embedded 128 pixel PNG that the third test expects to see as the
    // notice's icon pixels.
    NotificationService service("quilby Sync", icons::png_128);
    auto shown = service.show("quilby Sync", "3 new records sent to your ledger.");
    ASSERT_TRUE(shown.has_value()) << shown.error();
    // Waits for the first notice the watcher sees; exactly one must come.
    ASSERT_TRUE(watcher.wait_for([](const auto& seen) { return !seen.empty(); }));
    const auto seen = watcher.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].app_name, "quilby Sync");
    EXPECT_EQ(seen[0].summary, "quilby Sync");
    EXPECT_EQ(seen[0].body, "3 new records sent to your ledger.");
}

TEST_F(Notifications, WithoutServerNothingHangsAndOnceOneStartsTheyArrive) {
    // Built and used while no notification server is running: show must still give a value and not
    // block.
    NotificationService service("quilby Sync", icons::png_128);
    EXPECT_TRUE(service.show("quilby Sync", "1 new record sent to your ledger.").has_value());

    test::HeldNotificationServer server;
    ASSERT_TRUE(server.running());
    // The server answers once released; the notice sent after that must reach it.
    server.release();
    EXPECT_TRUE(service.show("quilby Sync", "2 new records sent to your ledger.").has_value());
    EXPECT_TRUE(server.wait_for(
        [](const auto& seen) { return !seen.empty() && seen.back().body == "2 new records sent to your ledger."; }));
}

// The program's icon, as the server gets it: the pixels of the embedded picture.
TEST_F(Notifications, CarryTheProgramsIconAndNeverWaitForTheServersAnswer) {
    test::HeldNotificationServer server;
    ASSERT_TRUE(server.running());
    NotificationService service("quilby Sync", icons::png_128);

    // The server answers neither; both are handed over all the same, one after the other.
    ASSERT_TRUE(service.show("quilby Sync", "1 new record sent to your ledger.").has_value());
    ASSERT_TRUE(service.show("quilby Sync", "2 new records sent to your ledger.").has_value());
    // While the server holds its answer, only the first notice has reached it, though both show
    // calls have already returned.
    ASSERT_TRUE(server.wait_for([](const auto& seen) { return seen.size() == 1; }));
    // Nothing was answered, so neither show call waited for an answer.
    EXPECT_EQ(server.answered(), 0u);
    server.release();
    // After the release the queued second notice follows.
    ASSERT_TRUE(server.wait_for([](const auto& seen) { return seen.size() == 2; }));

    // Decodes the same embedded PNG on this side to have the pixels that the server should get.
    GInputStream* png =
        g_memory_input_stream_new_from_data(icons::png_128.data(), static_cast<gssize>(icons::png_128.size()), nullptr);
    GdkPixbuf* icon = gdk_pixbuf_new_from_stream(png, nullptr, nullptr);
    g_object_unref(png);
    ASSERT_NE(icon, nullptr);
    // Pixel bytes, rowstride, alpha, bits and channels are the fields of the notification image
    // data, so each must match the decoded icon exactly.
    const std::string pixels(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(icon)),
                             gdk_pixbuf_get_byte_length(icon));
    for (const auto& notice : server.seen()) {
        SCOPED_TRACE(notice.body);
        EXPECT_EQ(notice.app_name, "quilby Sync");
        EXPECT_EQ(notice.summary, "quilby Sync");
        EXPECT_EQ(notice.width, 128);
        EXPECT_EQ(notice.height, 128);
        EXPECT_EQ(notice.rowstride, gdk_pixbuf_get_rowstride(icon));
        EXPECT_TRUE(notice.alpha);
        EXPECT_EQ(notice.bits, 8);
        EXPECT_EQ(notice.channels, 4);
        EXPECT_TRUE(notice.pixels == pixels) << "not the program's icon";
    }
    g_object_unref(icon);
}

// An upload that notifies holds the upload lock meanwhile; a server that does not answer must
// not hold up its status event, nor the next upload behind it.
TEST_F(Notifications, AServerThatDoesNotAnswerDelaysNoUpload) {
    test::init_gtk();
    test::HeldNotificationServer server;
    ASSERT_TRUE(server.running());
    // The desktop needs a page table; one page is enough here.
    test::PageTable pages{{{"/index.html", "<p>x</p>"}}};
    Desktop::Options options;
    options.pages = &pages.table();
    Desktop desktop(std::move(options));

    test::TempDir dir;
    test::FakeSite site;
    site.on("POST", "/api/v1/ledger/upload", test::FakeResponse::json(R"({"new":2})"));
    // Overwrites any QUILBY_SITE so the uploads go to the fake site; unset at the end.
    setenv("QUILBY_SITE", site.base_url().c_str(), 1);
    // A saved file written 60 seconds ago under the game folder, for the uploads to pick up.
    test::write_saved_file(dir / "_forever_", "ADA", "QuilbyLedgerDB = {}\n", unix_now() - 60);
    AppState initial;
    initial.settings.folder = (dir / "_forever_").string();
    initial.settings_path = dir / "settings.json";
    initial.upload_key = "qbk_secret";
    Shared shared = Shared::make(std::move(initial));

    // Two forced runs from the tray, one after the other, each with new records to tell.
    auto runs = std::async(std::launch::async, [&] {
        upload_saved_files(desktop, shared, true, true);
        upload_saved_files(desktop, shared, true, true);
    });
    // wait_for(0s) only polls; the uploads get 10 seconds in all.
    const bool ended = test::spin_until([&] { return runs.wait_for(0s) == std::future_status::ready; }, 10);
    EXPECT_TRUE(ended) << "the uploads waited for the notification server";
    // Both runs reached the site, not just the first.
    EXPECT_EQ(site.requests_to("/api/v1/ledger/upload").size(), 2u);
    // The fake site's {"new":2} answer becomes this message.
    EXPECT_EQ(shared.app_state->lock()->settings.last_message, "2 new records uploaded.");
    EXPECT_TRUE(server.wait_for([](const auto& seen) { return !seen.empty(); }));
    // The uploads finished while the server still held its first answer.
    EXPECT_EQ(server.answered(), 0u);
    server.release();
    EXPECT_TRUE(server.wait_for([](const auto& seen) { return seen.size() == 2; }));
    // Joins the thread before desktop, shared and site go out of scope, even when the check above
    // failed.
    runs.wait();
    unsetenv("QUILBY_SITE");
}

}  // namespace
}  // namespace quilby
