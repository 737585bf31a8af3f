// ctest: lock=x11
#include "platform/gtk/notifications.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/notifications.h"
#include "support/session_bus.h"

namespace quilby {
namespace {

class Notifications : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::use_private_session_bus(); }
};

TEST_F(Notifications, ReachTheNotificationServerWithAppNameTitleAndBody) {
    test::NotificationDaemon daemon;
    ASSERT_TRUE(daemon.running());
    test::NotificationWatcher watcher;
    ASSERT_TRUE(watcher.monitoring());

    NotificationService service("quilby Sync");
    auto shown = service.show("quilby Sync", "3 new records sent to your ledger.");
    ASSERT_TRUE(shown.has_value()) << shown.error();
    ASSERT_TRUE(watcher.wait_for([](const auto& seen) { return !seen.empty(); }));
    const auto seen = watcher.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].app_name, "quilby Sync");
    EXPECT_EQ(seen[0].summary, "quilby Sync");
    EXPECT_EQ(seen[0].body, "3 new records sent to your ledger.");
}

TEST_F(Notifications, FailAtOnceWithoutServerAndWorkOnceOneStarts) {
    NotificationService service("quilby Sync");
    EXPECT_FALSE(service.show("quilby Sync", "1 new record sent to your ledger.").has_value());

    test::NotificationDaemon daemon;
    ASSERT_TRUE(daemon.running());
    EXPECT_TRUE(service.show("quilby Sync", "1 new record sent to your ledger.").has_value());
}

}  // namespace
}  // namespace quilby
