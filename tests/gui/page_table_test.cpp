// The page table: what the build-time generator stores, and how pages are looked up and served.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop_harness.h"
#include "platform/gtk/app_config.h"
#include "platform/gtk/pages.h"
#include "support/temp_dir.h"

namespace quilby {
namespace {

namespace fs = std::filesystem;

// Expected outputs trace the rules: hashes go at the end of script-src, 'self' is added when that
// directive lacks it, doubled spaces and empty directives are dropped, and a policy without
// script-src gets one at the end.
TEST(PagePolicy, ScriptSourcesAreAddedToScriptSrc) {
    const std::vector<std::string_view> hashes = {"'sha256-A'", "'sha256-B'"};
    struct Case {
        std::string_view policy;
        std::string_view expected;
    };
    const Case cases[] = {
        {app_config::kContentSecurityPolicy,
         "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
         "script-src 'self' 'sha256-A' 'sha256-B'"},
        {"script-src  'self' https://x ;img-src data:",
         "script-src 'self' https://x 'sha256-A' 'sha256-B'; img-src data:"},
        {"script-src https://x; ;", "script-src https://x 'self' 'sha256-A' 'sha256-B'"},
        {"", "script-src 'self' 'sha256-A' 'sha256-B'"},
    };
    // The input policy is printed with a failure, so an empty case shows as a blank.
    for (const auto& c : cases) EXPECT_EQ(pages::build_policy(c.policy, hashes), c.expected) << c.policy;
}

TEST(PageServing, FallbacksAndPolicyOnHtmlOnly) {
    test::PageTable pages({{"/index.html", "<p>main</p>"},
                           {"/search.html", "<p>search</p>"},
                           {"/app.js", "main();"},
                           {"/style.css", "p{}"},
                           {"/help/index.html", "<p>help</p>"}});
    struct Case {
        std::string_view path;
        std::string_view key;
        std::string_view type;
    };
    // Root and empty paths go to /index.html, a path without extension tries .html and then a
    // folder's index.html, and any unknown path falls back to /index.html.
    const Case cases[] = {
        {"/", "/index.html", "text/html; charset=utf-8"},
        {"", "/index.html", "text/html; charset=utf-8"},
        {"/search", "/search.html", "text/html; charset=utf-8"},
        {"/search.html", "/search.html", "text/html; charset=utf-8"},
        {"/help", "/help/index.html", "text/html; charset=utf-8"},
        {"/nothing", "/index.html", "text/html; charset=utf-8"},
        {"/app.js", "/app.js", "text/javascript; charset=utf-8"},
        {"/style.css", "/style.css", "text/css; charset=utf-8"},
    };
    // The policy expected on HTML pages, built from the base policy and the table's own script
    // hashes.
    const std::string policy = pages::build_policy(app_config::kContentSecurityPolicy, pages.table().script_hashes);
    for (const auto& c : cases) {
        auto answer = pages::serve(pages.table(), c.path, app_config::kContentSecurityPolicy);
        ASSERT_TRUE(answer) << c.path << ": " << answer.error();
        EXPECT_EQ(answer->key, c.key) << c.path;
        EXPECT_EQ(answer->content_type, c.type) << c.path;
        // Only HTML answers carry a policy; scripts and sheets have none.
        if (c.key.ends_with(".html")) {
            EXPECT_EQ(answer->policy, policy) << c.path;
        } else {
            EXPECT_FALSE(answer->policy.has_value()) << c.path;
        }
    }
    // An empty base policy still serves the body.
    EXPECT_EQ(pages::serve(pages.table(), "/search", "")->body, "<p>search</p>");
    EXPECT_EQ(pages::serve(pages.table(), "/app.js", "")->body, "main();");
}

TEST(PageServing, DamagedEntryIsAnErrorNotAPage) {
    test::PageTable pages({{"/index.html", "<p>main</p>"}, {"/a.js", ""}});
    // Files are sorted by key, so /a.js comes first and /index.html is second.
    pages::File damaged = pages.table().files[1];
    ASSERT_EQ(damaged.key, "/index.html");
    // The stored bytes are unchanged; only the recorded size is off by one.
    damaged.size += 1;  // the stored bytes no longer unpack to the recorded size
    // A table of the one damaged file and no script hashes.
    const pages::Table table{std::span(&damaged, 1), {}};
    // Serving "/" must fail rather than hand back wrong bytes.
    EXPECT_FALSE(pages::serve(table, "/", ""));
}

// The program carries every file of ui/ as it is, and the hash of each script.
TEST(EmbeddedPages, HoldEveryFileOfUiAndTheScriptHashes) {
    const fs::path ui = fs::path(QUILBY_SOURCE_DIR) / "ui";
    const auto& table = pages::embedded();
    std::vector<std::string> keys;
    for (const auto& item : fs::recursive_directory_iterator(ui)) {
        if (!item.is_regular_file()) continue;
        // generic_string writes forward slashes on every platform, so keys look like
        // "/help/index.html".
        const std::string key = "/" + item.path().lexically_relative(ui).generic_string();
        keys.push_back(key);
    }
    // Sorted, because the table must list files in key order.
    std::ranges::sort(keys);
    ASSERT_EQ(table.files.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(table.files[i].key, keys[i]);
        // Each stored entry must unpack to exactly the file's bytes.
        auto body = pages::decompress(table.files[i]);
        ASSERT_TRUE(body) << keys[i];
        EXPECT_EQ(*body, test::read_file(ui / keys[i].substr(1))) << keys[i];
    }
    // The pages' two scripts, in key order.
    ASSERT_TRUE(std::ranges::binary_search(keys, "/app.js") && std::ranges::binary_search(keys, "/search.js"));
    // One stored hash per .js file of ui/, in the same key order as the files.
    std::vector<std::string> stored(table.script_hashes.begin(), table.script_hashes.end());
    std::vector<std::string> expected;
    for (const auto& key : keys)
        if (key.ends_with(".js")) expected.push_back(test::script_source(test::read_file(ui / key.substr(1))));
    EXPECT_EQ(stored, expected);
    // 53 characters: 8 for "'sha256-", 44 of base64 for the 32 hash bytes, and the closing quote.
    for (const auto& hash : stored) EXPECT_EQ(hash.size(), 53u);
}

// The generator run on a folder of its own: nested keys, and one hash for both line-end styles.
TEST(PageTableGenerator, HashesScriptsWithLineFeedsAndKeysNestedFiles) {
    test::TempDir dir;
    // The same script twice, once with CR LF line ends and once with LF.
    test::write_file(dir / "ui/crlf.js", "let a = 1;\r\nlet b = 2;\r\n");
    test::write_file(dir / "ui/lf.js", "let a = 1;\nlet b = 2;\n");
    test::write_file(dir / "ui/docs/page.html", "<p>x</p>");
    const fs::path output = dir / "table.cpp";

    // Runs the generator binary from the build tree on a folder of its own, writing a C++ source
    // file.
    const std::string tool = std::string(QUILBY_BINARY_DIR) + "/quilby_page_table";
    const std::string ui = (dir / "ui").string();
    // The tool takes the ui folder and the output file as its two arguments.
    const char* argv[] = {tool.c_str(), ui.c_str(), output.c_str(), nullptr};
    gint status = -1;
    GError* error = nullptr;
    // G_SPAWN_DEFAULT does not search PATH, so the tool's full path is given.
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                             nullptr, &status, &error))
        << (error ? error->message : "");
    ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr));

    const std::string generated = test::read_file(output);
    // The hash of the LF form, as the generator should compute it for both files.
    const std::string hash = test::script_source("let a = 1;\nlet b = 2;\n");
    std::size_t first = generated.find(hash);
    ASSERT_NE(first, std::string::npos) << generated;
    // Found a second time after the first: the CR LF script hashed to the same value as the LF
    // one.
    EXPECT_NE(generated.find(hash, first + 1), std::string::npos) << "the CR LF script hashes differently";
    EXPECT_NE(generated.find("\"/docs/page.html\""), std::string::npos);
    // Keys in sorted order: "/crlf.js" is written before "/lf.js".
    EXPECT_LT(generated.find("\"/crlf.js\""), generated.find("\"/lf.js\""));
}

}  // namespace
}  // namespace quilby
