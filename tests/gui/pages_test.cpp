// ctest: lock=x11
// The window pages in a real WebKitGTK view under the pages' content security policy, with
// a stub of the host's global object (tests/pages/stub.js) injected at document start.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kSource = QUILBY_SOURCE_DIR;
const char* const kScheme = "quilby-test";
// The policy the host sends with every HTML page; the script hashes it adds allow nothing
// that 'self' does not already allow.
const char* const kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; script-src 'self'";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Serves ui/ under our own scheme, like the host does.
void serve_page(WebKitURISchemeRequest* request, gpointer) {
    const std::string path = webkit_uri_scheme_request_get_path(request);
    const fs::path file = kSource / "ui" / fs::path(path).relative_path();
    if (path.find("..") != std::string::npos || !fs::is_regular_file(file)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const std::string body = read_text(file);
    const std::string ext = file.extension().string();
    const char* type = ext == ".html" ? "text/html" : ext == ".js" ? "text/javascript" : "text/css";
    GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()),
                                                               static_cast<gssize>(body.size()), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (ext == ".html") soup_message_headers_append(headers, "Content-Security-Policy", kPolicy);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Runs the event loop until done() holds; false when it never did.
bool spin_until(const std::function<bool()>& done, int seconds = 30) {
    const gint64 deadline = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
    while (!done()) {
        if (g_get_monotonic_time() > deadline) return false;
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

void init_gtk() {
    static bool done = false;
    if (done) return;
    done = true;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, kScheme, serve_page, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), kScheme);
    // Keeps the loop waking up while we wait for the web process.
    g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
}

// One top-level window with one web view, kept for the whole run and reloaded per case.
class Page {
public:
    Page(int width, int height) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
        gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
        scripts_ = webkit_user_content_manager_new();
        view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(scripts_));
        gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                             if (event == WEBKIT_LOAD_FINISHED) static_cast<Page*>(self)->loaded_ = true;
                         }), this);
        gtk_widget_show_all(window_);
    }

    // Loads a fresh copy of a page; setup runs at document start, after the stub.
    void open(const std::string& page, const std::string& setup) {
        webkit_user_content_manager_remove_all_scripts(scripts_);
        add_script(read_text(kSource / "tests/pages/stub.js"));
        add_script(setup);
        loaded_ = false;
        webkit_web_view_load_uri(view_, (std::string(kScheme) + "://app/" + page).c_str());
        ASSERT_TRUE(spin_until([this] { return loaded_; })) << "page " << page << " never loaded";
        js("await __stub.settle();");
    }

    // Runs an async function body in the page and gives back its result as JSON.
    json js(const std::string& body) {
        struct Call {
            bool done = false;
            std::string result;
            std::string error;
        } call;
        const std::string wrapped = "const result = await (async () => {\n" + body +
                                    "\n})();\nreturn JSON.stringify(result === undefined ? null : result);";
        webkit_web_view_call_async_javascript_function(
            view_, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data) {
                auto* call = static_cast<Call*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
                if (value) {
                    char* text = jsc_value_to_string(value);
                    call->result = text;
                    g_free(text);
                    g_object_unref(value);
                } else {
                    call->error = error ? error->message : "unknown failure";
                    if (error) g_error_free(error);
                }
                call->done = true;
            },
            &call);
        if (!spin_until([&] { return call.done; })) {
            ADD_FAILURE() << "script never finished:\n" << body;
            return nullptr;
        }
        if (!call.error.empty()) {
            ADD_FAILURE() << "script failed: " << call.error << "\n" << body;
            return nullptr;
        }
        return json::parse(call.result);
    }

    // Gives the window the keyboard focus, as the user clicking on it would.
    bool focus() {
        gtk_window_present(GTK_WINDOW(window_));
        return spin_until([this] { return js("return document.hasFocus();") == true; }, 10);
    }

    // Saves what the view shows as a PNG; false when the engine gave no picture.
    bool snapshot(const fs::path& png, cairo_surface_t** keep = nullptr) {
        struct Shot {
            bool done = false;
            cairo_surface_t* surface = nullptr;
        } shot;
        webkit_web_view_get_snapshot(
            view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data) {
                auto* shot = static_cast<Shot*>(data);
                shot->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
                shot->done = true;
            },
            &shot);
        if (!spin_until([&] { return shot.done; }) || !shot.surface) return false;
        fs::create_directories(png.parent_path());
        const bool written = cairo_surface_write_to_png(shot.surface, png.c_str()) == CAIRO_STATUS_SUCCESS;
        if (keep) *keep = shot.surface;
        else cairo_surface_destroy(shot.surface);
        return written;
    }

private:
    void add_script(const std::string& source) {
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(scripts_, script);
        webkit_user_script_unref(script);
    }

    GtkWidget* window_ = nullptr;
    WebKitUserContentManager* scripts_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool loaded_ = false;
};

// A Status record with nothing set up; cases change what they need.
json status(const json& changes = json::object()) {
    json record = {
        {"linked", false},          {"linking", false},   {"link_code", nullptr},
        {"account_name", nullptr},  {"device", "workshop-pc"}, {"folder", nullptr},
        {"flavour", nullptr},       {"files", json::array()}, {"addon_version", nullptr},
        {"schedule", "saved"},      {"next_check", nullptr}, {"autostart", false},
        {"hotkey", true},           {"hotkey_taken", false}, {"hotkey_keys", "Control+Alt+Shift+KeyF"},
        {"last_sync", nullptr},     {"last_message", nullptr}, {"error", nullptr},
        {"version", "0.3.0"},
    };
    record.update(changes);
    return record;
}

const char* const kFolder = "/home/ada/Games/World of Warcraft/_forever_";
const long long kNow = 1'750'000'000;

// The state of a computer that is set up, linked and uploading every 5 minutes.
json ready(const json& changes = json::object()) {
    json record = status({
        {"linked", true},
        {"account_name", "Grimbold"},
        {"folder", kFolder},
        {"flavour", "_forever_"},
        {"addon_version", "1.4.0"},
        {"files", json::array({
                      {{"account", "ADA"}, {"path", "WTF/Account/ADA/SavedVariables/QuilbyLedger.lua"},
                       {"modified", kNow - 7200}, {"size", 48213}},
                      {{"account", "BOB"}, {"path", "WTF/Account/BOB/SavedVariables/QuilbyLedger.lua"},
                       {"modified", kNow - 900000}, {"size", 1200}},
                  })},
        {"schedule", "5"},
        {"next_check", kNow + 180},
        {"last_sync", kNow - 300},
        {"last_message", "Sent 12 new records."},
    });
    record.update(changes);
    return record;
}

std::string answer(const std::string& command, const json& value) {
    return "__stub.answer(" + json(command).dump() + ", " + value.dump() + ");\n";
}

// The main page with get_status and latest_addon answered and the clock fixed.
std::string main_setup(const json& record, const json& latest = nullptr) {
    return answer("get_status", record) + answer("latest_addon", latest) +
           "__stub.clock(" + std::to_string(kNow) + ");\n";
}

class Pages : public ::testing::Test {
protected:
    static void SetUpTestSuite() { init_gtk(); }

    static Page& main_page() {
        static Page page(980, 590);
        return page;
    }
    static Page& search_page() {
        static Page page(560, 132);
        return page;
    }

    void open_main(const std::string& setup) {
        page_ = &main_page();
        page_->open("index.html", setup);
    }
    void open_search(const std::string& setup = "") {
        page_ = &search_page();
        page_->open("search.html", setup);
    }
    json js(const std::string& body) { return page_->js(body); }

    // Calls recorded after the page's own start-up calls were forgotten.
    json calls() { return js("return __stub.log();"); }

    // The page must never throw or be refused anything by the policy.
    void TearDown() override {
        if (!page_) return;
        EXPECT_EQ(js("return __stub.errors;"), json::array());
        EXPECT_EQ(js("return __stub.violations;"), json::array());
    }

    Page* page_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Loading

TEST_F(Pages, LoadStartsBothQuestionsTogetherListensAndRepeats) {
    open_main("__stub.answer('get_status', __stub.HOLD); __stub.answer('latest_addon', __stub.HOLD);");
    // Neither question waits for the other, and each goes with an empty object.
    EXPECT_EQ(calls(), json::parse(R"([{"command":"latest_addon","args":{}},{"command":"get_status","args":{}}])"));
    EXPECT_EQ(js("return __stub.listening('status');"), 1);
    EXPECT_EQ(js("return __stub.listening('search-shown');"), 0);
    EXPECT_EQ(js("return __stub.intervals();"), json::array({30000}));

    // Until an answer comes, the first contents stand.
    const json first = js(R"(
        const ids = ['game-path', 'game-note', 'addon', 'link-state', 'link-code', 'cancel', 'unlink',
                     'sync-state', 'sync', 'error', 'keys', 'version', 'foot-note', 'hotkey-label'];
        return Object.fromEntries(ids.map((id) => [id, __stub.el(id)]));)");
    EXPECT_EQ(first["game-path"]["text"], "Looking for World of Warcraft: Forever");
    EXPECT_EQ(first["link-state"]["text"], "Not linked");
    EXPECT_EQ(first["sync-state"]["text"], "Waiting for steps 1 and 2");
    EXPECT_EQ(first["keys"]["text"], "Ctrl+Alt+Shift+F");
    EXPECT_EQ(first["foot-note"]["text"], "Closing this window keeps it running in the tray.");
    EXPECT_EQ(first["hotkey-label"]["text"], "Search box:");
    EXPECT_TRUE(first["sync"]["disabled"]);
    for (const char* id : {"addon", "link-code", "cancel", "unlink", "error"}) {
        EXPECT_FALSE(first[id]["shown"]) << id;
    }

    // The repeat asks again; the latest version, once known, asks once more.
    js("__stub.forget(); __stub.runIntervals(); await __stub.settle();");
    EXPECT_EQ(js("return __stub.commands();"), json::array({"get_status"}));
    js("__stub.forget(); __stub.last('latest_addon').resolve('1.5.0'); await __stub.settle();");
    EXPECT_EQ(js("return __stub.commands();"), json::array({"get_status"}));
}

// ---------------------------------------------------------------------------------------
// What `show` makes of a record

struct ShowCase {
    const char* name;
    json record;
    json latest;
    // id -> the element's expected fields (text, shown, disabled, className, checked, value)
    json expect;
};

std::ostream& operator<<(std::ostream& out, const ShowCase& c) { return out << c.name; }

class Show : public Pages, public ::testing::WithParamInterface<ShowCase> {};

TEST_P(Show, Record) {
    const ShowCase& c = GetParam();
    open_main(main_setup(c.record, c.latest));
    for (const auto& [id, fields] : c.expect.items()) {
        const json el = js("return __stub.el(" + json(id).dump() + ");");
        for (const auto& [field, value] : fields.items()) {
            EXPECT_EQ(el[field], value) << "#" << id << " " << field;
        }
    }
}

const char* const kNoFolderNote =
    "Choose your World of Warcraft folder. In the Battle.net app: the cog next to Play, then Show in Explorer.";
const char* const kDefaultLinkNote =
    "Opens quilby.app in your browser. Sign in with Discord there and press Link this computer.";

INSTANTIATE_TEST_SUITE_P(
    Pages, Show,
    ::testing::Values(
        ShowCase{"NothingSetUp", status(), nullptr, {
            {"version", {{"text", "Version 0.3.0"}}},
            {"error", {{"shown", false}, {"text", ""}}},
            {"step-game", {{"className", "step todo"}}},
            {"game-path", {{"text", "World of Warcraft: Forever was not found"}}},
            {"game-note", {{"text", kNoFolderNote}}},
            {"addon", {{"shown", false}}},
            {"step-link", {{"className", "step todo"}}},
            {"link-state", {{"text", "Not linked"}}},
            {"link-note", {{"text", kDefaultLinkNote}}},
            {"link", {{"shown", true}}}, {"link-with-code", {{"shown", true}}},
            {"cancel", {{"shown", false}}}, {"unlink", {{"shown", false}}},
            {"step-sync", {{"className", "step"}}},
            {"sync-state", {{"text", "Waiting for steps 1 and 2"}}},
            {"sync", {{"disabled", true}}},
            {"autostart", {{"checked", false}}}, {"hotkey", {{"checked", true}}},
            {"schedule", {{"value", "saved"}}},
            {"keys", {{"text", "Ctrl+Alt+Shift+F"}, {"disabled", false}}},
            {"hotkey-label", {{"text", "Search box on"}}},
        }},
        ShowCase{"FolderWithoutAddon", status({{"folder", kFolder}}), "1.4.0", {
            {"step-game", {{"className", "step todo"}}},
            {"game-path", {{"text", kFolder}}},
            {"game-note", {{"text", "The quilby Ledger addon is not installed in this game yet."}}},
            {"addon", {{"shown", true}, {"text", "Install the addon"}}},
        }},
        ShowCase{"LatestNotKnownYet", status({{"folder", kFolder}, {"addon_version", "1.2.0"}}), nullptr, {
            {"step-game", {{"className", "step done"}}},
            {"addon", {{"shown", false}}},
            {"game-note", {{"text", "Addon version 1.2.0 is installed. Play, collect some auction mail, then log out or type /reload."}}},
        }},
        ShowCase{"OutdatedAddon", status({{"folder", kFolder}, {"addon_version", "1.9.2"}}), "1.10.0", {
            {"step-game", {{"className", "step done"}}},
            {"addon", {{"shown", true}, {"text", "Update the addon"}}},
            {"game-note", {{"text", "Addon version 1.9.2 is installed. Version 1.10.0 is available."}}},
        }},
        ShowCase{"CurrentAddonWithFiles", ready(), "1.4.0", {
            {"addon", {{"shown", false}}},
            {"game-note", {{"text", "Addon version 1.4.0 installed. Saved file last written 2 hours ago."}}},
        }},
        ShowCase{"LinkedWithoutFolder", status({{"linked", true}, {"account_name", "Grimbold"}}), nullptr, {
            {"step-game", {{"className", "step todo"}}},
            {"step-link", {{"className", "step done"}}},
            {"step-sync", {{"className", "step"}}},
            {"link-state", {{"text", "Linked to Grimbold"}}},
            {"link-note", {{"text", "This computer is called workshop-pc on your account page. It can upload your addon file and nothing else."}}},
            {"link", {{"shown", false}}}, {"link-with-code", {{"shown", false}}},
            {"cancel", {{"shown", false}}}, {"unlink", {{"shown", true}}},
            {"sync-state", {{"text", "Waiting for steps 1 and 2"}}},
            {"sync", {{"disabled", true}}},
        }},
        ShowCase{"LinkedWithoutAccountName", ready({{"account_name", ""}}), nullptr, {
            {"link-state", {{"text", "Linked to your account"}}},
        }},
        ShowCase{"BrowserLinking", status({{"linking", true}}), nullptr, {
            {"link-state", {{"text", "Waiting for you in the browser"}}},
            {"link-note", {{"text", "Sign in with Discord on the page that opened, then press Link this computer."}}},
            {"link-code", {{"shown", false}}},
            {"link", {{"shown", false}}}, {"link-with-code", {{"shown", false}}},
            {"cancel", {{"shown", true}}}, {"unlink", {{"shown", false}}},
        }},
        ShowCase{"CodeLinking", status({{"linking", true}, {"link_code", "KXQ-7RT"}}), nullptr, {
            {"link-state", {{"text", "Waiting for you in the browser"}}},
            {"link-note", {{"text", "Type this code at quilby.app/link. The page has opened in your browser."}}},
            {"link-code", {{"shown", true}, {"text", "KXQ-7RT"}}},
            {"link", {{"shown", false}}}, {"link-with-code", {{"shown", false}}},
            {"cancel", {{"shown", true}}}, {"unlink", {{"shown", false}}},
        }},
        ShowCase{"ReadyWithNextCheck", ready(), "1.4.0", {
            {"step-sync", {{"className", "step done"}}},
            {"sync", {{"disabled", false}}},
            {"sync-state", {{"text", "Sent 12 new records. Last upload 5 minutes ago. Next check in about 3 minutes."}}},
        }},
        ShowCase{"ManualWithLastUpload", ready({{"schedule", "manual"}, {"next_check", nullptr}}), nullptr, {
            {"sync-state", {{"text", "Sent 12 new records. Last upload 5 minutes ago. Automatic sending is off."}}},
            {"schedule", {{"value", "manual"}}},
        }},
        ShowCase{"SavedScheduleHasNoSuffix",
                 ready({{"schedule", "saved"}, {"next_check", nullptr}, {"last_message", nullptr}, {"last_sync", kNow - 30}}),
                 nullptr, {
            {"sync-state", {{"text", "Uploaded. Last upload just now."}}},
        }},
        ShowCase{"ReadyBeforeFirstUpload", ready({{"last_sync", 0}, {"last_message", nullptr}, {"schedule", "10"}, {"next_check", kNow + 600}}),
                 nullptr, {
            {"sync-state", {{"text", "Ready. Your first upload happens after you next log out of the game. Next check in about 10 minutes."}}},
            {"schedule", {{"value", "10"}}},
        }},
        ShowCase{"ReadyWithMessageOnly", ready({{"last_sync", nullptr}, {"last_message", "Addon installed. If the game is open, type /reload to load it."},
                                               {"schedule", "saved"}, {"next_check", nullptr}}),
                 nullptr, {
            {"sync-state", {{"text", "Addon installed. If the game is open, type /reload to load it."}}},
        }},
        ShowCase{"ErrorAndFooter",
                 status({{"error", "World of Warcraft: Forever was not found by itself. Choose the folder below."},
                         {"autostart", true}, {"hotkey", true}, {"hotkey_taken", true}, {"hotkey_keys", "Shift+Super+Digit4"}}),
                 nullptr, {
            {"error", {{"shown", true}, {"text", "World of Warcraft: Forever was not found by itself. Choose the folder below."}}},
            {"autostart", {{"checked", true}}},
            {"hotkey-label", {{"text", "Search box (those keys are taken):"}}},
            {"keys", {{"text", "Shift+Win+4"}, {"disabled", false}}},
        }},
        ShowCase{"HotkeyOff", status({{"hotkey", false}, {"hotkey_keys", "Control+Alt+F5"}}), nullptr, {
            {"hotkey", {{"checked", false}}},
            {"keys", {{"text", "Ctrl+Alt+F5"}, {"disabled", true}}},
            {"hotkey-label", {{"text", "Search box on"}}},
        }}),
    [](const ::testing::TestParamInfo<ShowCase>& info) { return std::string(info.param.name); });

}  // namespace
