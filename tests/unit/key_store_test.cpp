// ctest: lock=keyring
// The upload key in the real Secret Service of the test session.
#include "site/key_store.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace quilby::site {
namespace {

struct Output {
    int status = -1;
    std::string out;
};

// Runs a shell command and collects its standard output; status stays -1 if the pipe cannot be
// opened, and otherwise holds the raw wait status from pclose, which is 0 for a clean exit.
Output run(const std::string& command) {
    Output r;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return r;
    std::array<char, 4096> buffer{};
    while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) r.out.append(buffer.data(), n);
    r.status = pclose(pipe);
    return r;
}

// What secret-tool sees: the items with our attributes, in every collection.
struct Items {
    int count = 0;
    std::string listing;
};
Items stored_items() {
    Output r = run("secret-tool search --all service quilby-uploader user upload-key 2>&1");
    Items items{0, r.out};
    // Counts the lines that begin with "[/", one per item in the listing; at moves to just past
    // each newline.
    for (std::size_t at = 0; at < r.out.size(); at = r.out.find('\n', at) + 1) {
        if (r.out.compare(at, 2, "[/") == 0) ++items.count;
        // Without this stop, find would return npos on the last line, and npos + 1 wraps to 0,
        // which would restart the scan forever.
        if (r.out.find('\n', at) == std::string::npos) break;
    }
    return items;
}

// Opens a fresh entry on every call; a failure is recorded as a test failure and a default entry
// is returned so the test can go on.
UploadKeyEntry entry() {
    auto opened = upload_key_entry();
    EXPECT_TRUE(opened.has_value()) << opened.error();
    return opened.value_or(UploadKeyEntry{});
}

class KeyStore : public ::testing::Test {
protected:
    // Both ends remove any stored key, so each test starts and finishes with none; the result is
    // dropped because there may be nothing to remove.
    void SetUp() override { (void)entry().remove(); }
    void TearDown() override { (void)entry().remove(); }
};

TEST(KeyStoreOpen, FailsWithTheStoresOwnTextWhenThereIsNoService) {
    // The threadsafe style runs the child by re-running the test binary, so the bus address set
    // inside it never reaches the other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quilby-bus", 1);
            auto opened = upload_key_entry();
            const std::string prefix = "Could not open the system's password store: ";
            bool ok = !opened && opened.error().starts_with(prefix) && opened.error().size() > prefix.size();
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(KeyStore, WriteReadReplaceDelete) {
    EXPECT_FALSE(entry().read().has_value());

    ASSERT_TRUE(entry().write("qbk_first").has_value());
    EXPECT_EQ(entry().read(), "qbk_first");
    // secret-tool finds the same item by the service and user attributes, so other tools see the
    // key where the entry put it.
    Output lookup = run("secret-tool lookup service quilby-uploader user upload-key");
    EXPECT_EQ(lookup.status, 0);
    EXPECT_EQ(lookup.out, "qbk_first");

    ASSERT_TRUE(entry().write("qbk_second").has_value());
    EXPECT_EQ(entry().read(), "qbk_second");
    // Writing again replaces the item: exactly one matches afterwards.
    Items items = stored_items();
    EXPECT_EQ(items.count, 1) << items.listing;
    EXPECT_NE(items.listing.find("label = upload-key.quilby-uploader"), std::string::npos) << items.listing;

    EXPECT_TRUE(entry().remove().has_value());
    EXPECT_FALSE(entry().read().has_value());
    EXPECT_EQ(stored_items().count, 0);
    EXPECT_FALSE(entry().remove().has_value());  // nothing left to delete
}

TEST_F(KeyStore, ASecretThatIsNotUtf8IsAReadErrorAndStaysStored) {
    // Writes with libsecret directly, bypassing the entry, so it can store bytes the entry would
    // never write; the schema name is not matched, only the two attributes.
    SecretSchema schema{"org.freedesktop.Secret.Generic",
                        SECRET_SCHEMA_DONT_MATCH_NAME,
                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"user", SECRET_SCHEMA_ATTRIBUTE_STRING}},
                        0,
                        nullptr,
                        nullptr,
                        nullptr,
                        nullptr,
                        nullptr,
                        nullptr,
                        nullptr};
    // Four ASCII bytes and then two bytes that are not valid UTF-8, six in all.
    SecretValue* value = secret_value_new("qbk_\xff\xfe", 6, "application/octet-stream");
    GError* error = nullptr;
    ASSERT_TRUE(secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, "foreign", value, nullptr, &error,
                                                  "service", "quilby-uploader", "user", "upload-key", nullptr));
    secret_value_unref(value);

    auto read = entry().read();
    EXPECT_FALSE(read.has_value());
    // The failed read must not delete the item.
    EXPECT_EQ(stored_items().count, 1);
}

TEST_F(KeyStore, LongKeysAreRefusedByTheirUtf16Size) {
    std::string emoji;  // U+1F511, four bytes in UTF-16
    for (int i = 0; i < 640; ++i) emoji += "\xF0\x9F\x94\x91";
    std::string accented;  // U+00E9, two bytes in UTF-16
    for (int i = 0; i < 1280; ++i) accented += "\xC3\xA9";
    struct Case {
        std::string key;
        bool fits;
    };
    // "qbk_" plus 1276 is 1280 characters, or 2560 bytes in UTF-16, the largest that fits; 640
    // four-byte keys and 1280 two-byte accents reach the same 2560, and one more character goes
    // over.
    const Case cases[] = {
        {"qbk_" + std::string(1276, 'k'), true},
        {"qbk_" + std::string(1277, 'k'), false},
        {emoji, true},
        {emoji + "k", false},
        {accented, true},
        {accented + "k", false},
    };
    // Each refused write is checked to leave this earlier key in place.
    ASSERT_TRUE(entry().write("qbk_before").has_value());
    for (const Case& c : cases) {
        auto written = entry().write(c.key);
        EXPECT_EQ(written.has_value(), c.fits) << c.key.size();
        EXPECT_EQ(entry().read(), c.fits ? c.key : std::string("qbk_before")) << c.key.size();
        if (c.fits) {
            // Puts the old key back so the next refused case has it to compare against.
            ASSERT_TRUE(entry().write("qbk_before").has_value());
        }
    }
}

}  // namespace
}  // namespace quilby::site
