// Helpers for the tests of the desktop framework: GTK set-up, running the event loop until
// something holds, small page tables, and scripts run in a window's page.
#pragma once

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "platform/gtk/desktop.h"
#include "platform/gtk/pages.h"

namespace quilby::test {

inline void init_gtk() {
    static bool done = false;
    if (done) return;
    done = true;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    // Keeps the loop waking up while a web process works.
    g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
}

// Runs the event loop until done() holds; false when it never did.
inline bool spin_until(const std::function<bool()>& done, int seconds = 30) {
    const gint64 deadline = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
    while (!done()) {
        if (g_get_monotonic_time() > deadline) return false;
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

// "'sha256-...'" of a script, as the page table carries it.
inline std::string script_source(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    unsigned char base64[64];
    int length = EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(base64), length) + "'";
}

// A page table made in the test, with the script hashes of its .js files.
class PageTable {
public:
    explicit PageTable(std::vector<std::pair<std::string, std::string>> files) {
        std::ranges::sort(files);
        for (auto& [key, content] : files) {
            std::string packed(BrotliEncoderMaxCompressedSize(content.size()) + 64, '\0');
            std::size_t size = packed.size();
            BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                                  reinterpret_cast<const uint8_t*>(content.data()), &size,
                                  reinterpret_cast<uint8_t*>(packed.data()));
            packed.resize(size);
            if (key.ends_with(".js")) hash_texts_.push_back(script_source(content));
            keys_.push_back(key);
            packed_.push_back(std::move(packed));
            sizes_.push_back(content.size());
        }
        for (std::size_t i = 0; i < keys_.size(); ++i)
            files_.push_back(
                {keys_[i], {reinterpret_cast<const unsigned char*>(packed_[i].data()), packed_[i].size()}, sizes_[i]});
        for (const auto& hash : hash_texts_) hashes_.push_back(hash);
        table_ = {files_, hashes_};
    }
    const pages::Table& table() const { return table_; }

private:
    std::vector<std::string> keys_, packed_, hash_texts_;
    std::vector<std::size_t> sizes_;
    std::vector<pages::File> files_;
    std::vector<std::string_view> hashes_;
    pages::Table table_;
};

struct ScriptResult {
    bool ok = false;
    nlohmann::json value;  // when ok
    std::string error;     // else
};

// Runs an async function body in the page; its result comes back as JSON.
inline ScriptResult run_script(WebKitWebView* view, const std::string& body) {
    struct Call {
        bool done = false;
        ScriptResult result;
    } call;
    const std::string wrapped = "const result = await (async () => {\n" + body +
                                "\n})();\nreturn JSON.stringify(result === undefined ? null : result);";
    webkit_web_view_call_async_javascript_function(
        view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
            auto* call = static_cast<Call*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
            if (value) {
                char* text = jsc_value_to_string(value);
                call->result.ok = true;
                call->result.value = nlohmann::json::parse(text);
                g_free(text);
                g_object_unref(value);
            } else {
                call->result.error = error ? error->message : "unknown failure";
                if (error) g_error_free(error);
            }
            call->done = true;
        },
        &call);
    if (!spin_until([&] { return call.done; })) call.result.error = "the script never finished";
    return call.result;
}

// The value of a script that must succeed.
inline nlohmann::json js(WebKitWebView* view, const std::string& body) {
    auto result = run_script(view, body);
    if (!result.ok) {
        ADD_FAILURE() << "script failed: " << result.error << "\n" << body;
        return nullptr;
    }
    return result.value;
}

// Waits until the window's page has loaded and its own scripts ran.
inline bool wait_ready(Desktop& desktop, std::string_view label) {
    return spin_until([&] {
        WebKitWebView* view = desktop.web_view(label);
        if (!view || webkit_web_view_is_loading(view)) return false;
        auto ready = run_script(view, "return document.readyState === 'complete' && !!window.quilby;");
        return ready.ok && ready.value == true;
    });
}

}  // namespace quilby::test
