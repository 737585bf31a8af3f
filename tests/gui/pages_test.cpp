// ctest: lock=x11
// The window pages in a real WebKitGTK view under the pages' content security policy, with
// a stub of the host's global object (tests/pages/stub.js) injected at document start.
#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Root of the source tree, where ui/ and tests/pages/stub.js are read from.
const fs::path kSource = QUILBY_SOURCE_DIR;
const char* const kScheme = "quilby-test";
// The policy the host sends with every HTML page; the script hashes it adds allow nothing
// that 'self' does not already allow.
const char* const kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; script-src 'self'";

// Reads bytes as they are; a file that cannot be opened gives an empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Serves ui/ under our own scheme, like the host does.
void serve_page(WebKitURISchemeRequest* request, gpointer) {
    const std::string path = webkit_uri_scheme_request_get_path(request);
    // relative_path drops the leading slash, so the join stays under ui/.
    const fs::path file = kSource / "ui" / fs::path(path).relative_path();
    // Any path holding ".." is refused, as is anything that is not a regular file: the request
    // ends with a not-found error.
    if (path.find("..") != std::string::npos || !fs::is_regular_file(file)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const std::string body = read_text(file);
    const std::string ext = file.extension().string();
    // Any extension other than .html and .js is sent as CSS.
    const char* type = ext == ".html" ? "text/html" : ext == ".js" ? "text/javascript" : "text/css";
    // The body is a local string, so the stream gets its own copy, which g_free releases when the
    // stream is done.
    GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()),
                                                               static_cast<gssize>(body.size()), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Only HTML answers carry the policy header, like the real host's answers.
    if (ext == ".html") soup_message_headers_append(headers, "Content-Security-Policy", kPolicy);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Runs the event loop until done() holds; false when it never did.
bool spin_until(const std::function<bool()>& done, int seconds = 30) {
    // Deadline in microseconds: 30 seconds gives 30,000,000 past now.
    const gint64 deadline = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
    while (!done()) {
        if (g_get_monotonic_time() > deadline) return false;
        // Blocks until some event arrives; the 20 ms timeout from init_gtk makes sure one does, so
        // the deadline is checked at least that often.
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

void init_gtk() {
    // Runs once per process; later calls from other suites return at once.
    static bool done = false;
    if (done) return;
    // Set before the ASSERT, so a failed GTK start is not tried again.
    done = true;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    // The scheme is registered on the default context, which every web view made by Page uses,
    // before any view exists.
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, kScheme, serve_page, nullptr, nullptr);
    // Pages under the scheme are treated as secure by WebKit.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), kScheme);
    // Keeps the loop waking up while we wait for the web process.
    g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
}

// One top-level window with one web view, kept for the whole run and reloaded per case.
class Page {
public:
    Page(int width, int height) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
        // Fixed size: the layout tests rely on the view keeping exactly the size asked for.
        gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
        scripts_ = webkit_user_content_manager_new();
        view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(scripts_));
        gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        // The unary + turns the captureless lambda into a plain function pointer; the Page is
        // passed as data, so it must live as long as the view, which the static Pages do.
        g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                             if (event == WEBKIT_LOAD_FINISHED) static_cast<Page*>(self)->loaded_ = true;
                         }),
                         this);
        // Shown at once, so the window is mapped and can take focus and snapshots.
        gtk_widget_show_all(window_);
    }

    // Loads a fresh copy of a page; setup runs at document start, after the stub.
    void open(const std::string& page, const std::string& setup) {
        // Clears the previous case's scripts, which would otherwise pile up on the same manager.
        webkit_user_content_manager_remove_all_scripts(scripts_);
        // Added first so the stub's global exists before the setup script runs; both run in the
        // order added.
        add_script(read_text(kSource / "tests/pages/stub.js"));
        add_script(setup);
        // Reset before the load starts, so a previous load's flag cannot end the wait early.
        loaded_ = false;
        webkit_web_view_load_uri(view_, (std::string(kScheme) + "://app/" + page).c_str());
        ASSERT_TRUE(spin_until([this] { return loaded_; })) << "page " << page << " never loaded";
        // Lets the page finish the work it started while loading before the test looks at it.
        js("await __stub.settle();");
    }

    // Runs an async function body in the page and gives back its result as JSON.
    json js(const std::string& body) {
        struct Call {
            bool done = false;
            std::string result;
            std::string error;
        } call;
        // The body runs inside an async function; undefined becomes null, so the result is always
        // valid JSON text.
        const std::string wrapped = "const result = await (async () => {\n" + body +
                                    "\n})();\nreturn JSON.stringify(result === undefined ? null : result);";
        // The callback writes into the local call record; spin_until below keeps the record alive
        // until done is set.
        webkit_web_view_call_async_javascript_function(
            view_, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data) {
                auto* call = static_cast<Call*>(data);
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
                // A value means success; JSON.stringify made it a string, so its text is the JSON.
                if (value) {
                    char* text = jsc_value_to_string(value);
                    call->result = text;
                    g_free(text);
                    g_object_unref(value);
                } else {
                    // A rejected or failed script gives its error text; with no GError the text is
                    // "unknown failure".
                    call->error = error ? error->message : "unknown failure";
                    if (error) g_error_free(error);
                }
                call->done = true;
            },
            &call);
        // Failures here are recorded without stopping the test, and null is returned, so the
        // comparisons that follow fail too.
        if (!spin_until([&] { return call.done; })) {
            ADD_FAILURE() << "script never finished:\n" << body;
            return nullptr;
        }
        if (!call.error.empty()) {
            ADD_FAILURE() << "script failed: " << call.error << "\n" << body;
            return nullptr;
        }
        // Parses the JSON text that the wrapper produced.
        return json::parse(call.result);
    }

    // Gives the window the keyboard focus, as the user clicking on it would.
    bool focus() {
        // Asks the window manager to raise and focus the window, then waits up to 10 seconds for
        // the page to report focus.
        gtk_window_present(GTK_WINDOW(window_));
        return spin_until([this] { return js("return document.hasFocus();") == true; }, 10);
    }

    // Where the page's top left corner is on the screen.
    std::pair<int, int> origin() const {
        int x = 0, y = 0;
        // Screen coordinates of the view's window; xdotool moves the pointer in the same
        // coordinates.
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view_)), &x, &y);
        return {x, y};
    }

    // Saves what the view shows as a PNG; false when the engine gave no picture.
    bool snapshot(const fs::path& png, cairo_surface_t** keep = nullptr) {
        // Filled in by the callback below while spin_until runs the loop.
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
        // Fails when the wait ran out or the engine gave no surface.
        if (!spin_until([&] { return shot.done; }) || !shot.surface) return false;
        fs::create_directories(png.parent_path());
        const bool written = cairo_surface_write_to_png(shot.surface, png.c_str()) == CAIRO_STATUS_SUCCESS;
        // With keep, the caller owns the surface and must destroy it; without, it is destroyed
        // here.
        if (keep)
            *keep = shot.surface;
        else
            cairo_surface_destroy(shot.surface);
        return written;
    }

private:
    void add_script(const std::string& source) {
        // Injected into the top frame only, at document start, before any of the page's own
        // scripts run.
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(scripts_, script);
        // The content manager holds its own reference, so this one is dropped.
        webkit_user_script_unref(script);
    }

    // The window and view live as long as the Page, which the static locals below keep for the
    // whole run.
    GtkWidget* window_ = nullptr;
    WebKitUserContentManager* scripts_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // Set by the load-changed handler, cleared by open().
    bool loaded_ = false;
};

// A Status record with nothing set up; cases change what they need.
json status(const json& changes = json::object()) {
    // Defaults for every field of the Status record; hotkey on with Ctrl+Alt+Shift+F and schedule
    // "saved".
    json record = {
        {"linked", false},         {"linking", false},        {"link_code", nullptr},
        {"account_name", nullptr}, {"device", "workshop-pc"}, {"folder", nullptr},
        {"flavour", nullptr},      {"files", json::array()},  {"addon_version", nullptr},
        {"schedule", "saved"},     {"next_check", nullptr},   {"autostart", false},
        {"hotkey", true},          {"hotkey_taken", false},   {"hotkey_keys", "Control+Alt+Shift+KeyF"},
        {"last_sync", nullptr},    {"last_message", nullptr}, {"error", nullptr},
        {"version", "0.3.0"},
    };
    // update replaces top-level keys only: status({{"folder", kFolder}}) changes the folder and
    // keeps every other default.
    record.update(changes);
    return record;
}

const std::string kFolder = "/home/ada/Games/World of Warcraft/_forever_";
// The clock the page sees, through __stub.clock in main_setup; the times in ready() are offsets
// from it.
const long long kNow = 1'750'000'000;

// The state of a computer that is set up, linked and uploading every 5 minutes.
json ready(const json& changes = json::object()) {
    // Times traced through the page: ADA's file at 7200 s back shows "2 hours ago", last_sync 300
    // s back "5 minutes ago", next_check 180 s ahead "in about 3 minutes".
    json record = status({
        {"linked", true},
        {"account_name", "Grimbold"},
        {"folder", kFolder},
        {"flavour", "_forever_"},
        {"addon_version", "1.4.0"},
        {"files", json::array({
                      {{"account", "ADA"},
                       {"path", "WTF/Account/ADA/SavedVariables/QuilbyLedger.lua"},
                       {"modified", kNow - 7200},
                       {"size", 48213}},
                      {{"account", "BOB"},
                       {"path", "WTF/Account/BOB/SavedVariables/QuilbyLedger.lua"},
                       {"modified", kNow - 900000},
                       {"size", 1200}},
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
    // JSON text is a valid script literal, so answer("get_status", {"a":1}) gives
    // __stub.answer("get_status", {"a":1}); with the command quoted and escaped.
    return "__stub.answer(" + json(command).dump() + ", " + value.dump() + ");\n";
}

// The main page with get_status and latest_addon answered and the clock fixed.
std::string main_setup(const json& record, const json& latest = nullptr) {
    // latest_addon defaults to a null answer, the case where the newest version is not known.
    return answer("get_status", record) + answer("latest_addon", latest) + "__stub.clock(" + std::to_string(kNow) +
           ");\n";
}

class Pages : public ::testing::Test {
protected:
    static void SetUpTestSuite() { init_gtk(); }

    // Made on first use and kept for the whole run; every open() reloads the same window, so sizes
    // and focus carry over between tests.
    static Page& main_page() {
        static Page page(980, 590);
        return page;
    }
    static Page& search_page() {
        static Page page(560, 132);
        return page;
    }

    // page_ points at the page opened last, which is the one TearDown checks.
    void open_main(const std::string& setup) {
        page_ = &main_page();
        page_->open("index.html", setup);
    }
    void open_search(const std::string& setup = "") {
        page_ = &search_page();
        page_->open("search.html", setup);
    }
    json js(const std::string& body) { return page_->js(body); }

    // The calls since the last __stub.forget(), or since the page loaded.
    json calls() { return js("return __stub.log();"); }

    // The page must never throw or be refused anything by the policy.
    void TearDown() override {
        // Tests that never opened a page have nothing to check.
        if (!page_) return;
        EXPECT_EQ(js("return __stub.errors;"), json::array());
        EXPECT_EQ(js("return __stub.violations;"), json::array());
    }

    // Null until a test opens a page.
    Page* page_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Loading

TEST_F(Pages, LoadStartsBothQuestionsTogetherListensAndRepeats) {
    // Both questions are held unanswered, so the page shows its contents before any answer.
    open_main("__stub.answer('get_status', __stub.HOLD); __stub.answer('latest_addon', __stub.HOLD);");
    // Neither question waits for the other, and each goes with an empty object.
    EXPECT_EQ(calls(), json::parse(R"([{"command":"latest_addon","args":{}},{"command":"get_status","args":{}}])"));
    // One status listener, and no search-shown listener on the main page.
    EXPECT_EQ(js("return __stub.listening('status');"), 1);
    EXPECT_EQ(js("return __stub.listening('search-shown');"), 0);
    // A single repeat, every 30,000 ms.
    EXPECT_EQ(js("return __stub.intervals();"), json::array({30000}));

    // Until an answer comes, the first contents stand.
    const json first = js(R"(
        const ids = ['game-path', 'game-note', 'addon', 'link-state', 'link-code', 'cancel', 'unlink',
                     'sync-state', 'sync', 'error', 'keys', 'version', 'foot-note', 'hotkey-label'];
        return Object.fromEntries(ids.map((id) => [id, __stub.el(id)]));)");
    // The texts the page starts with, before any record arrives.
    EXPECT_EQ(first["game-path"]["text"], "Looking for World of Warcraft: Forever");
    EXPECT_EQ(first["link-state"]["text"], "Not linked");
    EXPECT_EQ(first["sync-state"]["text"], "Waiting for steps 1 and 2");
    EXPECT_EQ(first["keys"]["text"], "Ctrl+Alt+Shift+F");
    EXPECT_EQ(first["foot-note"]["text"], "Closing this window keeps it running in the tray.");
    EXPECT_EQ(first["hotkey-label"]["text"], "Search box:");
    // Upload stays off until the first two steps are done.
    EXPECT_TRUE(first["sync"]["disabled"]);
    for (const char* id : {"addon", "link-code", "cancel", "unlink", "error"}) {
        EXPECT_FALSE(first[id]["shown"]) << id;
    }

    // The repeat asks again; the latest version, once known, asks once more.
    js("__stub.forget(); __stub.runIntervals(); await __stub.settle();");
    // Each repeat asks for the status only, not the newest addon version again.
    EXPECT_EQ(js("return __stub.commands();"), json::array({"get_status"}));
    js("__stub.forget(); __stub.last('latest_addon').resolve('1.5.0'); await __stub.settle();");
    // Resolving the held latest_addon answer sends one more get_status, even while the first is
    // still held.
    EXPECT_EQ(js("return __stub.commands();"), json::array({"get_status"}));
}

TEST_F(Pages, BothPagesLoadUnderThePolicy) {
    for (const char* page : {"index.html", "search.html"}) {
        SCOPED_TRACE(page);
        // The main page needs its answers set up; the search page loads with none.
        if (std::string(page) == "index.html")
            open_main(main_setup(status()));
        else
            open_search();
        // The sheet and the script came from our origin (the stub records no violation).
        EXPECT_EQ(js("return getComputedStyle(document.documentElement).getPropertyValue('--bg').trim();"), "#0d1310");
        // Exactly one script, loaded from a file, not inline.
        EXPECT_EQ(js("return document.scripts.length === 1 && document.scripts[0].src.endsWith('.js');"), true);
        // Nothing inline that the policy's script rule would have to refuse, and no inline
        // style either.
        EXPECT_EQ(js("return document.querySelectorAll('script:not([src]), style, [style]').length;"), 0);
        // The policy is really in force here: an inline script is refused.
        EXPECT_EQ(js(R"(const s = document.createElement('script');
                        s.textContent = 'window.__ran = true;';
                        document.body.append(s);
                        await __stub.settle();
                        const refused = !window.__ran && __stub.violations.some((v) => v.startsWith('script-src'));
                        __stub.violations.length = 0;
                        return refused;)"),
                  true);
    }
}

// ---------------------------------------------------------------------------------------
// Time phrases, versions and key names

TEST_F(Pages, TimePhrases) {
    // Case rows are [function, seconds from now, expected phrase].
    open_main(main_setup(status()));
    // offset: seconds from now (negative is in the past)
    const json cases = json::parse(R"([
        ["ago", -89, "just now"], ["ago", -90, "2 minutes ago"], ["ago", -149, "2 minutes ago"],
        ["ago", -150, "3 minutes ago"], ["ago", -5399, "90 minutes ago"], ["ago", -5400, "2 hours ago"],
        ["ago", -129599, "36 hours ago"], ["ago", -129600, "2 days ago"], ["ago", -900000, "10 days ago"],
        ["ago", 0, "just now"], ["ago", 3600, "just now"],
        ["until", 44, "in under a minute"], ["until", 45, "in about 1 minute"], ["until", 89, "in about 1 minute"],
        ["until", 90, "in about 2 minutes"], ["until", 600, "in about 10 minutes"],
        ["until", 0, "in under a minute"], ["until", -400, "in under a minute"]
    ])");
    // Both functions take an absolute time, so each case passes kNow plus its offset.
    const json got = js("const now = " + std::to_string(kNow) + "; return " + cases.dump() +
                        ".map(([fn, offset]) => (fn === 'ago' ? ago : until)(now + offset));");
    for (size_t i = 0; i < cases.size(); ++i) {
        // Boundaries as traced by the cases: ago rounds to whole minutes, 90 s giving 2 and 150 s
        // giving 3; from 5400 s (1.5 h) to hours; from 129600 s (1.5 days) to days; future times
        // say "just now". until says "under a minute" below 45 s and for past times.
        EXPECT_EQ(got[i], cases[i][2]) << cases[i][0] << " of now " << cases[i][1].get<int>() << " s";
    }
}

TEST_F(Pages, OlderComparesThreeNumericPieces) {
    open_main(main_setup(status()));
    const json cases = json::parse(R"([
        ["1.2", "1.2.0", false], ["1.2.9", "1.10.0", true], ["1.2.3.4", "1.2.3.5", false],
        ["2.0", "1.9.9", false], ["1.9.9", "2.0", true], ["1.4.0", "1.4.0", false],
        ["1.4", "1.4.1", true], ["1.x.5", "1.0.6", true], ["", "0.0.1", true]
    ])");
    // Cases pin down: missing pieces equal 0 (1.2 against 1.2.0), numeric not text order (1.2.9
    // against 1.10.0), a fourth piece ignored, "1.x.5" older than "1.0.6", and an empty version
    // older than anything.
    const json got = js("return " + cases.dump() + ".map(([a, b]) => older(a, b));");
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(got[i], cases[i][2]) << "older(" << cases[i][0] << ", " << cases[i][1] << ")";
    }
}

TEST_F(Pages, PrettyKeyNames) {
    open_main(main_setup(status()));
    const json cases = json::parse(R"([
        ["Control+Alt+Shift+KeyF", "Ctrl+Alt+Shift+F"], ["Shift+Super+Digit5", "Shift+Win+5"],
        ["Control+Alt+F12", "Ctrl+Alt+F12"], ["Control+Shift+Space", "Ctrl+Shift+Space"], [null, ""]
    ])");
    // Control becomes Ctrl, Super becomes Win, KeyF and Digit5 lose their prefixes, and a null
    // gives an empty string.
    const json got = js("return " + cases.dump() + ".map(([keys]) => pretty(keys));");
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i][1]) << cases[i][0];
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

// gtest prints this name for a failing parameter instead of its raw bytes.
std::ostream& operator<<(std::ostream& out, const ShowCase& c) { return out << c.name; }

// The same fixture, so TearDown's error and violation checks hold for each case too.
class Show : public Pages, public ::testing::WithParamInterface<ShowCase> {};

TEST_P(Show, Record) {
    const ShowCase& c = GetParam();
    open_main(main_setup(c.record, c.latest));
    // Only the fields a case lists are checked; the rest of each element is not compared.
    for (const auto& [id, fields] : c.expect.items()) {
        const json el = js("return __stub.el(" + json(id).dump() + ");");
        for (const auto& [field, value] : fields.items()) {
            // The element's id and field go with a failure, since one case checks many.
            EXPECT_EQ(el[field], value) << "#" << id << " " << field;
        }
    }
}

const std::string kNoFolderNote =
    "Choose your World of Warcraft folder. In the Battle.net app: the cog next to Play, then Show in Explorer.";
const std::string kDefaultLinkNote =
    "Opens quilby.app in your browser. Sign in with Discord there and press Link this computer.";

// Each case's name must be unique and only letters, digits or underscores for gtest. Worked
// numbers: ReadyWithNextCheck's 300 s and 180 s give "5 minutes ago" and "in about 3 minutes";
// SavedScheduleHasNoSuffix's 30 s gives "just now" and a saved schedule adds no next-check
// sentence; ReadyBeforeFirstUpload's last_sync of 0 counts as no upload yet and its 600 s gives
// "in about 10 minutes"; LinkedWithoutAccountName's empty name falls back to "your account".
INSTANTIATE_TEST_SUITE_P(
    Pages, Show,
    ::testing::Values(
        ShowCase{"NothingSetUp",
                 status(),
                 nullptr,
                 {
                     {"version", {{"text", "Version 0.3.0"}}},
                     {"error", {{"shown", false}, {"text", ""}}},
                     {"step-game", {{"className", "step todo"}}},
                     {"game-path", {{"text", "World of Warcraft: Forever was not found"}}},
                     {"game-note", {{"text", kNoFolderNote}}},
                     {"addon", {{"shown", false}}},
                     {"step-link", {{"className", "step todo"}}},
                     {"link-state", {{"text", "Not linked"}}},
                     {"link-note", {{"text", kDefaultLinkNote}}},
                     {"link", {{"shown", true}}},
                     {"link-with-code", {{"shown", true}}},
                     {"cancel", {{"shown", false}}},
                     {"unlink", {{"shown", false}}},
                     {"step-sync", {{"className", "step"}}},
                     {"sync-state", {{"text", "Waiting for steps 1 and 2"}}},
                     {"sync", {{"disabled", true}}},
                     {"autostart", {{"checked", false}}},
                     {"hotkey", {{"checked", true}}},
                     {"schedule", {{"value", "saved"}}},
                     {"keys", {{"text", "Ctrl+Alt+Shift+F"}, {"disabled", false}}},
                     {"hotkey-label", {{"text", "Search box on"}}},
                 }},
        ShowCase{"FolderWithoutAddon",
                 status({{"folder", kFolder}}),
                 "1.4.0",
                 {
                     {"step-game", {{"className", "step todo"}}},
                     {"game-path", {{"text", kFolder}}},
                     {"game-note", {{"text", "The quilby Ledger addon is not installed in this game yet."}}},
                     {"addon", {{"shown", true}, {"text", "Install the addon"}}},
                 }},
        ShowCase{"LatestNotKnownYet",
                 status({{"folder", kFolder}, {"addon_version", "1.2.0"}}),
                 nullptr,
                 {
                     {"step-game", {{"className", "step done"}}},
                     {"addon", {{"shown", false}}},
                     {"game-note",
                      {{"text",
                        "Addon version 1.2.0 is installed. Play, collect some auction mail, then log out or type "
                        "/reload."}}},
                 }},
        ShowCase{"OutdatedAddon",
                 status({{"folder", kFolder}, {"addon_version", "1.9.2"}}),
                 "1.10.0",
                 {
                     {"step-game", {{"className", "step done"}}},
                     {"addon", {{"shown", true}, {"text", "Update the addon"}}},
                     {"game-note", {{"text", "Addon version 1.9.2 is installed. Version 1.10.0 is available."}}},
                 }},
        ShowCase{"CurrentAddonWithFiles",
                 ready(),
                 "1.4.0",
                 {
                     {"addon", {{"shown", false}}},
                     {"game-note", {{"text", "Addon version 1.4.0 installed. Saved file last written 2 hours ago."}}},
                 }},
        ShowCase{"LinkedWithoutFolder",
                 status({{"linked", true}, {"account_name", "Grimbold"}}),
                 nullptr,
                 {
                     {"step-game", {{"className", "step todo"}}},
                     {"step-link", {{"className", "step done"}}},
                     {"step-sync", {{"className", "step"}}},
                     {"link-state", {{"text", "Linked to Grimbold"}}},
                     {"link-note",
                      {{"text",
                        "This computer is called workshop-pc on your account page. It can upload your addon file and "
                        "nothing else."}}},
                     {"link", {{"shown", false}}},
                     {"link-with-code", {{"shown", false}}},
                     {"cancel", {{"shown", false}}},
                     {"unlink", {{"shown", true}}},
                     {"sync-state", {{"text", "Waiting for steps 1 and 2"}}},
                     {"sync", {{"disabled", true}}},
                 }},
        ShowCase{"LinkedWithoutAccountName",
                 ready({{"account_name", ""}}),
                 nullptr,
                 {
                     {"link-state", {{"text", "Linked to your account"}}},
                 }},
        ShowCase{"BrowserLinking",
                 status({{"linking", true}}),
                 nullptr,
                 {
                     {"link-state", {{"text", "Waiting for you in the browser"}}},
                     {"link-note",
                      {{"text", "Sign in with Discord on the page that opened, then press Link this computer."}}},
                     {"link-code", {{"shown", false}}},
                     {"link", {{"shown", false}}},
                     {"link-with-code", {{"shown", false}}},
                     {"cancel", {{"shown", true}}},
                     {"unlink", {{"shown", false}}},
                 }},
        ShowCase{
            "CodeLinking",
            status({{"linking", true}, {"link_code", "KXQ-7RT"}}),
            nullptr,
            {
                {"link-state", {{"text", "Waiting for you in the browser"}}},
                {"link-note", {{"text", "Type this code at quilby.app/link. The page has opened in your browser."}}},
                {"link-code", {{"shown", true}, {"text", "KXQ-7RT"}}},
                {"link", {{"shown", false}}},
                {"link-with-code", {{"shown", false}}},
                {"cancel", {{"shown", true}}},
                {"unlink", {{"shown", false}}},
            }},
        ShowCase{"ReadyWithNextCheck",
                 ready(),
                 "1.4.0",
                 {
                     {"step-sync", {{"className", "step done"}}},
                     {"sync", {{"disabled", false}}},
                     {"sync-state",
                      {{"text", "Sent 12 new records. Last upload 5 minutes ago. Next check in about 3 minutes."}}},
                 }},
        ShowCase{
            "ManualWithLastUpload",
            ready({{"schedule", "manual"}, {"next_check", nullptr}}),
            nullptr,
            {
                {"sync-state", {{"text", "Sent 12 new records. Last upload 5 minutes ago. Automatic sending is off."}}},
                {"schedule", {{"value", "manual"}}},
            }},
        ShowCase{
            "SavedScheduleHasNoSuffix",
            ready(
                {{"schedule", "saved"}, {"next_check", nullptr}, {"last_message", nullptr}, {"last_sync", kNow - 30}}),
            nullptr,
            {
                {"sync-state", {{"text", "Uploaded. Last upload just now."}}},
            }},
        ShowCase{"ReadyBeforeFirstUpload",
                 ready({{"last_sync", 0}, {"last_message", nullptr}, {"schedule", "10"}, {"next_check", kNow + 600}}),
                 nullptr,
                 {
                     {"sync-state",
                      {{"text",
                        "Ready. Your first upload happens after you next log out of the game. Next check in about 10 "
                        "minutes."}}},
                     {"schedule", {{"value", "10"}}},
                 }},
        ShowCase{"ReadyWithMessageOnly",
                 ready({{"last_sync", nullptr},
                        {"last_message", "Addon installed. If the game is open, type /reload to load it."},
                        {"schedule", "saved"},
                        {"next_check", nullptr}}),
                 nullptr,
                 {
                     {"sync-state", {{"text", "Addon installed. If the game is open, type /reload to load it."}}},
                 }},
        ShowCase{"ErrorAndFooter",
                 status({{"error", "World of Warcraft: Forever was not found by itself. Choose the folder below."},
                         {"autostart", true},
                         {"hotkey", true},
                         {"hotkey_taken", true},
                         {"hotkey_keys", "Shift+Super+Digit4"}}),
                 nullptr,
                 {
                     {"error",
                      {{"shown", true},
                       {"text", "World of Warcraft: Forever was not found by itself. Choose the folder below."}}},
                     {"autostart", {{"checked", true}}},
                     {"hotkey-label", {{"text", "Search box (those keys are taken):"}}},
                     {"keys", {{"text", "Shift+Win+4"}, {"disabled", false}}},
                 }},
        ShowCase{"HotkeyOff",
                 status({{"hotkey", false}, {"hotkey_keys", "Control+Alt+F5"}}),
                 nullptr,
                 {
                     {"hotkey", {{"checked", false}}},
                     {"keys", {{"text", "Ctrl+Alt+F5"}, {"disabled", true}}},
                     {"hotkey-label", {{"text", "Search box on"}}},
                 }}),
    [](const ::testing::TestParamInfo<ShowCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Controls and the commands they call

struct CommandCase {
    const char* name;
    json record;
    const char* action;  // script run in the page
    json call;           // the one call expected: [command, args]
};

// Names the parameter in gtest output.
std::ostream& operator<<(std::ostream& out, const CommandCase& c) { return out << c.name; }

class Command : public Pages, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(Command, CallsTheApplication) {
    const CommandCase& c = GetParam();
    open_main(main_setup(c.record));
    // The log is cleared after loading, so only the action's call remains.
    js(std::string("__stub.forget();\n") + c.action + "\nawait __stub.settle();");
    // Exactly one call: the command and the arguments object sent with it.
    EXPECT_EQ(calls(), json::array({{{"command", c.call[0]}, {"args", c.call[1]}}}));
}

// Tick boxes send their state after the click: autostart starts off so it sends true, hotkey
// starts on so it sends false; the schedule case sets the value and fires change by hand.
INSTANTIATE_TEST_SUITE_P(
    Pages, Command,
    ::testing::Values(
        CommandCase{
            "Choose", status(), "document.getElementById('choose').click();", {"choose_folder", json::object()}},
        CommandCase{"Find", status(), "document.getElementById('find').click();", {"find_game", json::object()}},
        CommandCase{"Addon",
                    status({{"folder", kFolder}}),
                    "document.getElementById('addon').click();",
                    {"install_addon", json::object()}},
        CommandCase{
            "Link", status(), "document.getElementById('link').click();", {"start_link", {{"withCode", false}}}},
        CommandCase{"LinkWithCode",
                    status(),
                    "document.getElementById('link-with-code').click();",
                    {"start_link", {{"withCode", true}}}},
        CommandCase{"Cancel",
                    status({{"linking", true}}),
                    "document.getElementById('cancel').click();",
                    {"cancel_link", json::object()}},
        CommandCase{"Unlink", ready(), "document.getElementById('unlink').click();", {"unlink", json::object()}},
        CommandCase{"Sync", ready(), "document.getElementById('sync').click();", {"sync_now", json::object()}},
        CommandCase{
            "Ledger", ready(), "document.getElementById('ledger').click();", {"open_site", {{"page", "/ledger"}}}},
        CommandCase{
            "Autostart", status(), "document.getElementById('autostart').click();", {"set_autostart", {{"on", true}}}},
        CommandCase{"Hotkey", status(), "document.getElementById('hotkey').click();", {"set_hotkey", {{"on", false}}}},
        CommandCase{
            "Schedule",
            status(),
            "const s = document.getElementById('schedule'); s.value = 'manual'; s.dispatchEvent(new Event('change'));",
            {"set_schedule", {{"schedule", "manual"}}}}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

TEST_F(Pages, BusyTextsStayUntilTheAnswerIsShown) {
    // The ready record without a game folder, so Find can fill it in.
    open_main(main_setup(ready({{"folder", nullptr}, {"addon_version", nullptr}, {"files", json::array()}})));
    js("document.getElementById('find').click(); await __stub.settle();");
    // The busy text shows while find_game is still unanswered.
    EXPECT_EQ(js("return __stub.el('game-path').text;"), "Searching");
    js("__stub.last('find_game').resolve(" + ready().dump() + "); await __stub.settle();");
    // Replaced by the folder once the answered record is shown.
    EXPECT_EQ(js("return __stub.el('game-path').text;"), kFolder);

    js("document.getElementById('sync').click(); await __stub.settle();");
    EXPECT_EQ(js("return __stub.el('sync-state').text;"), "Uploading");
    js("__stub.last('sync_now').resolve(" + ready({{"last_message", "Nothing new to send."}}).dump() +
       "); await __stub.settle();");
    // The new message comes with the same time phrases as any record.
    EXPECT_EQ(js("return __stub.el('sync-state').text;"),
              "Nothing new to send. Last upload 5 minutes ago. Next check in about 3 minutes.");
}

TEST_F(Pages, FailedCommandShownUntilARecordWithoutError) {
    open_main(main_setup(status({{"folder", kFolder}})));
    // The addon button is locked while the install runs, and only then.
    js("document.getElementById('addon').click(); await __stub.settle();");
    // Disabled while the install is unanswered.
    EXPECT_EQ(js("return __stub.el('addon').disabled;"), true);
    js("__stub.last('install_addon').reject('Choose your World of Warcraft folder first.'); await __stub.settle();");
    EXPECT_EQ(js("return __stub.el('addon').disabled;"), false);
    // The rejection text is shown as the error, as given.
    EXPECT_EQ(js("return __stub.el('error');")["text"], "Choose your World of Warcraft folder first.");
    EXPECT_EQ(js("return __stub.el('error');")["shown"], true);

    // The framework's own rejection texts come through as they are.
    js("__stub.answer('choose_folder', () => __stub.fail('Command choose_folder not found'));"
       "document.getElementById('choose').click(); await __stub.settle();");
    EXPECT_EQ(js("return __stub.el('error').text;"), "Command choose_folder not found");

    // A later status record without an error hides the message and empties it.
    js("__stub.fire('status', " + status({{"folder", kFolder}}).dump() + "); await __stub.settle();");
    EXPECT_EQ(js("return __stub.el('error');")["shown"], false);
    EXPECT_EQ(js("return __stub.el('error');")["text"], "");
}

TEST_F(Pages, LinkingRefreshesAfterItsAnswerEvenAFailure) {
    const std::string kBadArgs =
        "invalid args `withCode` for command `start_link`: command start_link missing required key withCode";
    open_main(main_setup(status()));
    js("__stub.forget(); document.getElementById('link').click(); await __stub.settle();");
    EXPECT_EQ(js("return __stub.commands();"), json::array({"start_link"}));
    // A successful start is followed by a status question.
    js("__stub.last('start_link').resolve(null); await __stub.settle();");
    EXPECT_EQ(js("return __stub.commands();"), json::array({"start_link", "get_status"}));

    // A failed start is shown, and the refresh still follows.
    js("__stub.answer('get_status', __stub.HOLD); __stub.forget();"
       "document.getElementById('link-with-code').click(); await __stub.settle();"
       "__stub.last('start_link').reject(" +
       json(kBadArgs).dump() + "); await __stub.settle();");
    // A rejected start still brings the status question, held here.
    EXPECT_EQ(js("return __stub.commands();"), json::array({"start_link", "get_status"}));
    // Shown while the refresh is still held.
    EXPECT_EQ(js("return __stub.el('error').text;"), kBadArgs);
    js("__stub.last('get_status').resolve(" + status().dump() + "); await __stub.settle();");
    // The refreshed record has no error, so the message goes.
    EXPECT_EQ(js("return __stub.el('error').shown;"), false);
}

TEST_F(Pages, CancelAndLedgerFailuresAreNotShown) {
    open_main(main_setup(status({{"linking", true}})) +
              "__stub.answer('cancel_link', () => __stub.fail('cancel failed'));"
              "__stub.answer('open_site', () => __stub.fail('open failed'));");
    // Both failures are answered through __stub.fail, and neither reaches the error line.
    js("document.getElementById('cancel').click(); document.getElementById('ledger').click(); await __stub.settle();");
    EXPECT_EQ(js("return __stub.el('error');")["shown"], false);
    // The log was never cleared, so the load's latest_addon is still in it; get_status calls are
    // filtered out since refreshes may come in between.
    EXPECT_EQ(js("return __stub.commands().filter((c) => c !== 'get_status');"),
              json::array({"latest_addon", "cancel_link", "open_site"}));
}

// ---------------------------------------------------------------------------------------
// Choosing the search keys by pressing them

const std::string kUnusable = "Use a letter, a number or a function key, with Ctrl, Alt or Shift held down.";
const std::string kCaptureNote =
    "Hold at least two of Ctrl, Alt and Shift and press a letter, number or function key. Esc cancels.";

// The stub's answer accepts one combination and rejects all others with kUnusable, so the page's
// handling of both is seen.
TEST_F(Pages, KeyCaptureRefusedThenAccepted) {
    // The application accepts Ctrl+Alt+Shift+G only.
    open_main(main_setup(status()) + "const accepted = " + status({{"hotkey_keys", "Control+Alt+Shift+KeyG"}}).dump() +
              ";\n" +
              "__stub.answer('set_search_keys', (args) => args.keys === 'Control+Alt+Shift+KeyG'"
              " ? accepted : __stub.fail(" +
              json(kUnusable).dump() + "));");
    // Clicking the keys button starts the capture; the log is cleared after it.
    js("const keys = document.getElementById('keys'); keys.focus(); keys.click(); __stub.forget();");
    EXPECT_EQ(js("return __stub.el('keys');")["text"], "Press the keys");
    EXPECT_EQ(js("return __stub.el('keys');")["className"], "keys on");
    EXPECT_EQ(js("return __stub.el('foot-note').text;"), kCaptureNote);

    // A modifier by itself: the user is still holding keys.
    EXPECT_EQ(js("return __stub.press({ key: 'Shift', code: 'ShiftLeft', shift: true });"),
              json({{"prevented", true}}));
    // A modifier alone sends nothing.
    EXPECT_EQ(js("await __stub.settle(); return __stub.commands();"), json::array());

    // Refused combinations: the message shows and the capture goes on.
    const json refused = json::parse(R"([
        [{"key": " ", "code": "Space", "ctrl": true, "shift": true}, "Control+Shift+Space"],
        [{"key": "F9", "code": "F9", "meta": true, "shift": true, "alt": true, "ctrl": true}, "Control+Alt+Shift+Super+F9"],
        [{"key": "Enter", "code": "", "ctrl": true, "alt": true}, "Control+Alt+"]
    ])");
    // Every combination with a key is sent as it is, even one with fewer modifiers than the note
    // asks for: refusing is the application's answer, not the page's.
    for (const auto& row : refused) {
        SCOPED_TRACE(row[1].get<std::string>());
        js("__stub.forget();");
        // Prevented, so the key does nothing else in the page while capturing.
        EXPECT_EQ(js("return __stub.press(" + row[0].dump() + ");"), json({{"prevented", true}}));
        js("await __stub.settle();");
        // Names come from the code, not the key: an empty code leaves the key part empty,
        // "Control+Alt+"; modifiers are always in the order Control, Alt, Shift, Super.
        EXPECT_EQ(calls(), json::array({{{"command", "set_search_keys"}, {"args", {{"keys", row[1]}}}}}));
        EXPECT_EQ(js("return __stub.el('foot-note').text;"), kUnusable);
        EXPECT_EQ(js("return __stub.el('keys');")["text"], "Press the keys");
        EXPECT_EQ(js("return __stub.el('keys');")["className"], "keys on");
    }
    // A record shown meanwhile leaves the keys button alone.
    js("__stub.fire('status', " + status().dump() + ");");
    // The record's own keys are not written over the capture text.
    EXPECT_EQ(js("return __stub.el('keys').text;"), "Press the keys");

    js("__stub.forget(); __stub.press({ key: 'G', code: 'KeyG', ctrl: true, alt: true, shift: true }); await "
       "__stub.settle();");
    // Sent in the same form the record uses for hotkey_keys.
    EXPECT_EQ(calls(), json::parse(R"([{"command":"set_search_keys","args":{"keys":"Control+Alt+Shift+KeyG"}}])"));
    EXPECT_EQ(js("return __stub.el('foot-note').text;"), "Search box keys changed to Ctrl+Alt+Shift+G.");
    EXPECT_EQ(js("return __stub.el('keys');")["text"], "Ctrl+Alt+Shift+G");
    EXPECT_EQ(js("return __stub.el('keys');")["className"], "keys");

    // Capture over: keys act normally again.
    js("__stub.forget();");
    // Not prevented: the capture ended with the accepted keys.
    EXPECT_EQ(js("return __stub.press({ key: 'H', code: 'KeyH', ctrl: true, alt: true, shift: true });"),
              json({{"prevented", false}}));
    EXPECT_EQ(js("await __stub.settle(); return __stub.commands();"), json::array());
}

TEST_F(Pages, KeyCaptureEndsOnEscapeOrASecondClick) {
    open_main(main_setup(status({{"hotkey_keys", "Control+Alt+F5"}})));
    for (const char* end : {"return __stub.press({ key: 'Escape', code: 'Escape' }).prevented;",
                            "document.getElementById('keys').click(); return true;"}) {
        SCOPED_TRACE(end);
        // Starts a new capture each round.
        js("document.getElementById('keys').click(); __stub.forget();");
        EXPECT_EQ(js(end), true);
        js("await __stub.settle();");
        // Ending the capture sends nothing but a status question.
        EXPECT_EQ(js("return __stub.commands();"), json::array({"get_status"}));
        EXPECT_EQ(js("return __stub.el('foot-note').text;"), "Closing this window keeps it running in the tray.");
        // The button shows the record's keys again, Control+Alt+F5 as "Ctrl+Alt+F5".
        EXPECT_EQ(js("return __stub.el('keys');")["text"], "Ctrl+Alt+F5");
        EXPECT_EQ(js("return __stub.el('keys');")["className"], "keys");
    }
}

TEST_F(Pages, NoKeyCaptureWithTheHotkeyOff) {
    open_main(main_setup(status({{"hotkey", false}})));
    js("document.getElementById('keys').click(); __stub.forget();");
    EXPECT_EQ(js("return __stub.el('keys');")["className"], "keys");
    EXPECT_EQ(js("return __stub.el('foot-note').text;"), "Closing this window keeps it running in the tray.");
    // With the hotkey off, a click starts no capture and keys pass through.
    EXPECT_EQ(js("return __stub.press({ key: 'G', code: 'KeyG', ctrl: true, alt: true, shift: true });"),
              json({{"prevented", false}}));
    EXPECT_EQ(js("await __stub.settle(); return __stub.commands();"), json::array());
}

// ---------------------------------------------------------------------------------------
// The search box

TEST_F(Pages, SearchSubmitsTheTextAsTypedOrHides) {
    open_search();
    // The field has the focus as soon as the page loads.
    EXPECT_EQ(js("return document.activeElement.id;"), "q");
    // Rows are [typed text, expected call]: text goes out with its spaces as typed, and empty or
    // blank text hides the box instead.
    const json cases = json::parse(R"([
        ["Arcanite Bar", {"command": "search_site", "args": {"text": "Arcanite Bar"}}],
        ["  Linen   Cloth (x5) ", {"command": "search_site", "args": {"text": "  Linen   Cloth (x5) "}}],
        ["", {"command": "hide_search", "args": {}}],
        ["  \t ", {"command": "hide_search", "args": {}}]
    ])");
    for (const auto& row : cases) {
        SCOPED_TRACE(row[0].dump());
        // requestSubmit runs the form's submit handling, as pressing Enter in the field would.
        const json result = js("__stub.forget(); const q = document.getElementById('q'); q.value = " + row[0].dump() +
                               "; document.getElementById('form').requestSubmit(); await __stub.settle();"
                               "return { calls: __stub.log(), field: q.value, url: location.href };");
        EXPECT_EQ(result["calls"], json::array({row[1]}));
        // The field is emptied after each submission.
        EXPECT_EQ(result["field"], "");
        // The browser's own submission did not happen.
        EXPECT_EQ(result["url"], std::string(kScheme) + "://app/search.html");
    }
}

TEST_F(Pages, SearchEscapeAndShownEmptyTheField) {
    open_search();
    js("__stub.forget(); document.getElementById('q').value = 'Arcanite';");
    js("__stub.press({ key: 'Escape', code: 'Escape' }); await __stub.settle();");
    // Escape hides the box without sending the text, and empties the field.
    EXPECT_EQ(calls(), json::parse(R"([{"command":"hide_search","args":{}}])"));
    EXPECT_EQ(js("return document.getElementById('q').value;"), "");

    // Shown again by the hotkey while it still held text and the focus was elsewhere.
    js("__stub.forget(); const q = document.getElementById('q'); q.value = 'Thorium'; q.blur();");
    // Nothing has the focus once the field is blurred.
    EXPECT_EQ(js("return document.activeElement.id;"), "");
    // The search-shown event empties the field and focuses it again.
    js("__stub.fire('search-shown', null); await __stub.settle();");
    EXPECT_EQ(js("return { value: document.getElementById('q').value, focus: document.activeElement.id };"),
              json({{"value", ""}, {"focus", "q"}}));
    // Showing the box sends nothing.
    EXPECT_EQ(calls(), json::array());
}

// ---------------------------------------------------------------------------------------
// Real key presses, through the X server, the toolkit and the engine

// Presses keys (xdotool key names) or types text in the window that has the focus.
void xdotool(std::vector<std::string> args) {
    // The command name becomes argv[0]; args[1] is then the xdotool subcommand, named in the
    // failure message below.
    args.insert(args.begin(), "xdotool");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    gint status = -1;
    GError* error = nullptr;
    const bool ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                                  nullptr, &status, &error);
    ASSERT_TRUE(ran) << (error ? error->message : "");
    ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr)) << "xdotool " << args[1] << " failed";
}

// Tests that drive the window with real input through xdotool.
class RealKeys : public Pages {
protected:
    // Waits until the page has received the call with this index (counted since forget()).
    json call(size_t index) {
        // Polls the log until it holds the index-th call or 10 seconds pass; a null json comes
        // back when it never came.
        json log;
        spin_until(
            [&] {
                log = calls();
                return log.size() > index;
            },
            10);
        return log.size() > index ? log[index] : json();
    }
};

TEST_F(RealKeys, KeyCapture) {
    open_main(main_setup(status()) + "const accepted = " + status({{"hotkey_keys", "Control+Alt+Shift+KeyG"}}).dump() +
              ";\n__stub.answer('set_search_keys', (args) => args.keys === 'Control+Alt+Shift+KeyG'"
              " ? accepted : __stub.fail(" +
              json(kUnusable).dump() + "));");
    // Real key presses go to the focused window only.
    ASSERT_TRUE(page_->focus());
    // The keys button has the keyboard focus and the capture is on.
    js("const keys = document.getElementById('keys'); keys.focus(); keys.click(); __stub.forget();");

    // Space on the focused keys button is taken by the capture, not by the button.
    xdotool({"key", "space"});
    // A lone Space is sent with no modifiers; it is not taken as a click on the button, which
    // would end the capture.
    EXPECT_EQ(call(0)["args"], json({{"keys", "Space"}}));
    js("await __stub.settle();");
    EXPECT_EQ(js("return __stub.el('keys').className;"), "keys on");
    EXPECT_EQ(js("return __stub.el('foot-note').text;"), kUnusable);

    // The Windows key counts while it is held, and alone it is passed over.
    xdotool({"key", "super+shift+4"});
    // Pressed as super+shift, sent as Shift+Super: the page's order, not the press order.
    EXPECT_EQ(call(1)["args"], json({{"keys", "Shift+Super+Digit4"}}));

    xdotool({"key", "ctrl+alt+shift+g"});
    EXPECT_EQ(call(2)["args"], json({{"keys", "Control+Alt+Shift+KeyG"}}));
    js("await __stub.settle();");
    EXPECT_EQ(js("return __stub.el('keys');")["className"], "keys");
    EXPECT_EQ(js("return __stub.el('foot-note').text;"), "Search box keys changed to Ctrl+Alt+Shift+G.");
    // No other call came in between.
    EXPECT_EQ(calls().size(), 3u);
}

TEST_F(RealKeys, SearchBox) {
    open_search();
    ASSERT_TRUE(page_->focus());
    EXPECT_EQ(js("return document.activeElement.id;"), "q");
    js("__stub.forget();");

    // The field takes no 81st character; Enter submits what it holds.
    xdotool({"type", "--delay", "2", std::string(85, 'x')});
    // The field holds 80 characters, so 85 typed gives 80.
    xdotool({"key", "Return"});
    EXPECT_EQ(call(0), json({{"command", "search_site"}, {"args", {{"text", std::string(80, 'x')}}}}));

    xdotool({"type", "--delay", "2", "  Arcanite  Bar "});
    xdotool({"key", "Return"});
    // Spaces typed by hand are kept as they are.
    EXPECT_EQ(call(1), json({{"command", "search_site"}, {"args", {{"text", "  Arcanite  Bar "}}}}));

    xdotool({"key", "Return"});
    // Return on the emptied field hides the box.
    EXPECT_EQ(call(2), json({{"command", "hide_search"}, {"args", json::object()}}));

    xdotool({"type", "--delay", "2", "Thorium"});
    xdotool({"key", "Escape"});
    // Escape hides without sending the text.
    EXPECT_EQ(call(3), json({{"command", "hide_search"}, {"args", json::object()}}));
    EXPECT_EQ(js("return document.getElementById('q').value;"), "");

    // Focus back on the window puts it in the field.
    js("document.activeElement.blur();");
    // Focus goes to the other window and back, so the search window regains the focus.
    ASSERT_TRUE(main_page().focus());
    ASSERT_TRUE(page_->focus());
    // The field takes the focus again without a click.
    EXPECT_TRUE(spin_until([&] { return js("return document.activeElement.id;") == "q"; }, 10));
    // Moving the focus sent nothing.
    EXPECT_EQ(calls().size(), 4u);
}

// ---------------------------------------------------------------------------------------
// The look: screenshots to look at, and the layout rules measured

fs::path shots_dir() {
    // A non-empty QUILBY_PAGE_SHOTS picks where screenshots go; otherwise they go into the build
    // tree's page-shots folder.
    const char* dir = std::getenv("QUILBY_PAGE_SHOTS");
    return dir && *dir ? fs::path(dir) : fs::path(QUILBY_BINARY_DIR) / "page-shots";
}

// The colour of one pixel of a snapshot, as "#rrggbb".
std::string pixel(cairo_surface_t* surface, double x, double y) {
    // Flushes pending drawing before reading the memory directly.
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // Reads 32 bits per pixel; coordinates are truncated to whole pixels.
    const auto* px = reinterpret_cast<const uint32_t*>(data + static_cast<int>(y) * stride) + static_cast<int>(x);
    char text[8];
    // Red is bits 16 to 23, green 8 to 15, blue 0 to 7, alpha is left out: 0xff0d1310 gives
    // "#0d1310".
    std::snprintf(text, sizeof text, "#%02x%02x%02x", (*px >> 16) & 0xff, (*px >> 8) & 0xff, *px & 0xff);
    return text;
}

struct LookCase {
    const char* name;  // also the screenshot's file name
    json record;
    json latest;
    const char* marks[3];  // colour just inside each step's left edge: its mark, or the plain panel
    // Texts that may be cut short at their line limit (beyond any real length); all others
    // must show whole.
    std::vector<std::string> cut = {};
};

// Names the parameter in gtest output.
std::ostream& operator<<(std::ostream& out, const LookCase& c) { return out << c.name; }

// GNOME's "Large text" reaches the engine as GTK's Xft DPI (96 dots per inch times the text
// scale), and the engine zooms the whole page by it: the window keeps its size, and the page
// has that many times fewer CSS pixels to lay out in.
class TextScale {
public:
    // The setting counts 1024ths of a dot per inch: a factor of 1.25 sets 96 * 1024 * 1.25 =
    // 122880; the old value is kept first and put back by the destructor.
    explicit TextScale(double factor) {
        g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &kept_, nullptr);
        set(static_cast<int>(96 * 1024 * factor));
    }
    ~TextScale() { set(kept_); }
    // Not copyable, so the old setting is put back exactly once.
    TextScale(const TextScale&) = delete;
    TextScale& operator=(const TextScale&) = delete;

private:
    static void set(int dpi) { g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", dpi, nullptr); }
    // The setting as it was before this object changed it.
    int kept_ = -1;
};

// Every LookCase at every text scale: 10 cases times 3 scales gives 30 runs.
class Look : public Pages, public ::testing::WithParamInterface<std::tuple<LookCase, double>> {};

TEST_P(Look, FitsTheWindowWithoutScrolling) {
    const auto& [c, scale] = GetParam();
    // Set before the page loads, so the page is laid out under that zoom.
    TextScale text_scale(scale);
    open_main(main_setup(c.record, c.latest));
    // Measures the laid-out page in CSS pixels: the viewport and scroll sizes, each step's box and
    // the box inside its border and padding, the visible parts of each step and of its scrolling
    // part, the buttons, the texts cut short, and the error line, footer and their parts.
    const json m = js(R"(
        const box = (el) => { const r = el.getBoundingClientRect();
            return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height }; };
        const shown = (el) => el.getClientRects().length > 0;
        // The box inside a step's border and padding, where its contents belong.
        const inside = (el) => { const r = el.getBoundingClientRect(), s = getComputedStyle(el), px = (v) => parseFloat(v);
            return { left: r.left + px(s.borderLeftWidth) + px(s.paddingLeft), right: r.right - px(s.borderRightWidth) - px(s.paddingRight),
                     top: r.top + px(s.borderTopWidth) + px(s.paddingTop), bottom: r.bottom - px(s.borderBottomWidth) - px(s.paddingBottom) }; };
        // Sizes in whole pixels, of a page zoomed by a fraction: one pixel is rounding.
        const over = (el) => el.scrollHeight > el.clientHeight + 1 || el.scrollWidth > el.clientWidth + 1;
        // A choice list cannot wrap: its choice is cut when wider than the room inside it.
        const cut = (el) => {
            if (el.tagName !== 'SELECT') return over(el);
            const s = getComputedStyle(el), ruler = document.createElement('span');
            ruler.style.cssText = `position: absolute; white-space: pre; font: ${s.font}`;
            ruler.textContent = el.selectedOptions[0].text;
            document.body.append(ruler);
            const wide = ruler.getBoundingClientRect().width;
            ruler.remove();
            return wide > el.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight) + 0.5;
        };
        const steps = ['step-game', 'step-link', 'step-sync'].map((id) => document.getElementById(id));
        const error = document.getElementById('error');
        // What lies in a step's scrolling part: it may reach below the part's bottom, never
        // beyond what the part scrolls to.
        const scrolling = (s) => { const c = s.querySelector('.content'), r = c.getBoundingClientRect();
            return { ...box(c), scrolls: c.scrollHeight > c.clientHeight + 1, overflow: getComputedStyle(c).overflowY,
                     end: r.top + c.scrollHeight,
                     parts: [...c.children].filter(shown).map((el) => ({ id: el.id || el.tagName, ...box(el) })) }; };
        return {
            inner: [innerWidth, innerHeight],
            scroll: [document.documentElement.scrollHeight, document.body.scrollHeight, document.body.scrollWidth],
            overflowing: steps.filter(over).map((s) => s.id),
            steps: steps.map(box),
            inside: steps.map(inside),
            parts: steps.map((s) => [...s.children].filter(shown).map((el) => ({ id: el.id || el.tagName, ...box(el) }))),
            content: steps.map(scrolling),
            buttons: steps.map((s) => [...s.querySelectorAll('button')].filter(shown).map((el) => ({ id: el.id, ...box(el) }))),
            cut: [error, ...document.querySelectorAll('.step p, .step h2, .step label, .step select, footer label, footer span')]
                     .filter((el) => shown(el) && cut(el)).map((el) => el.id || el.textContent),
            row: steps.map((s) => box(s.querySelector('.buttons'))),
            padding: steps.map((s) => parseFloat(getComputedStyle(s).paddingBottom)),
            main: box(document.querySelector('main')),
            error: box(error),
            footer: box(document.querySelector('footer')),
            footerParts: [...document.querySelector('footer').children].map(box),
            keys: box(document.getElementById('keys')),
            version: box(document.getElementById('version')),
            note: box(document.getElementById('foot-note')),
        };)");
    // The page's own size in CSS pixels, and the window's in screen pixels.
    const double width = 980 / scale, height = 590 / scale;
    // At 1.25 the page has 980 / 1.25 = 784 by 590 / 1.25 = 472 CSS pixels, within 1 for rounding.
    ASSERT_NEAR(m["inner"][0].get<double>(), width, 1);
    ASSERT_NEAR(m["inner"][1].get<double>(), height, 1);
    // No scrolling of the page or body in either direction.
    EXPECT_LE(m["scroll"][0].get<int>(), std::ceil(height));
    EXPECT_LE(m["scroll"][1].get<int>(), std::ceil(height));
    EXPECT_LE(m["scroll"][2].get<int>(), std::ceil(width));
    EXPECT_EQ(m["overflowing"], json::array());
    // At the largest text the two longest choices of the schedule list are wider than a
    // column, and a choice list cannot wrap.
    std::vector<std::string> cut = c.cut;
    // Only the 1.5 scale is above 1.25, and only the saved and manual choices are too wide, so
    // schedule is added to the cut list for those cases alone.
    if (scale > 1.25 && (c.record["schedule"] == "saved" || c.record["schedule"] == "manual"))
        cut.push_back("schedule");
    EXPECT_EQ(m["cut"], json(cut)) << "texts cut short";
    // Reads a measured number as a double.
    const auto at = [](const json& v) { return v.get<double>(); };
    // Three equal columns side by side, each as tall as the row, buttons at the bottom.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1));
        const json& step = m["steps"][i];
        const json& inside = m["inside"][i];
        // Equal widths within a pixel, same top and height for all three steps.
        EXPECT_NEAR(at(step["width"]), at(m["steps"][0]["width"]), 1);
        EXPECT_EQ(step["top"], m["steps"][0]["top"]);
        EXPECT_EQ(step["height"], m["steps"][0]["height"]);
        if (i > 0) {
            // Each step starts right of the previous one's right edge: a gap, never an overlap.
            EXPECT_GT(at(step["left"]), at(m["steps"][i - 1]["right"]));
        }
        // The button row ends at the step's bottom less 1 and its bottom padding: a step ending at
        // 500 with 16 of padding puts the row's bottom at 483, within 1.
        EXPECT_NEAR(at(m["row"][i]["bottom"]), at(step["bottom"]) - 1 - at(m["padding"][i]), 1);
        // Parts one below the other, none over the next, within the sides and above the end.
        const auto in_order = [&](const json& parts, const json& sides, const json& top, const json& end) {
            // Each part must start no higher than the previous one's bottom; every bound has half
            // a pixel of slack for fractional layout.
            double above = at(top) - 0.5;
            for (const json& part : parts) {
                SCOPED_TRACE(part["id"].get<std::string>());
                EXPECT_GE(at(part["top"]), above);
                EXPECT_GE(at(part["left"]), at(sides["left"]) - 0.5);
                EXPECT_LE(at(part["right"]), at(sides["right"]) + 0.5);
                EXPECT_LE(at(part["bottom"]), at(end) + 0.5);
                above = at(part["bottom"]) - 0.5;
            }
        };
        // Every part of the step inside its padding.
        in_order(m["parts"][i], inside, inside["top"], inside["bottom"]);
        // Texts taller than their room scroll inside the step, and only at large text: at
        // the usual size every step shows all it holds.
        const json& content = m["content"][i];
        // A step's scrolling part may only overflow as a scroll area.
        if (content["scrolls"].get<bool>()) {
            EXPECT_EQ(content["overflow"], "auto");
        }
        // At the usual size nothing needs to scroll.
        if (scale == 1.0) {
            EXPECT_FALSE(content["scrolls"].get<bool>());
        }
        // The scrolling part's children may run below its visible bottom but not past its scrolled
        // end.
        in_order(content["parts"], content, content["top"], content["end"]);
        // Every button inside its panel, and so above the footer's rule.
        for (const json& button : m["buttons"][i]) {
            // The button's id goes with a failure.
            SCOPED_TRACE(button["id"].get<std::string>());
            EXPECT_GE(at(button["left"]), at(inside["left"]) - 0.5);
            EXPECT_LE(at(button["right"]), at(inside["right"]) + 0.5);
            EXPECT_GE(at(button["top"]), at(inside["top"]) - 0.5);
            EXPECT_LE(at(button["bottom"]), at(inside["bottom"]) + 0.5);
            EXPECT_LT(at(button["bottom"]), at(m["footer"]["top"]));
        }
    }
    // The steps end inside the main area.
    EXPECT_LE(at(m["steps"][0]["bottom"]), at(m["main"]["bottom"]));
    // A zero height means no error line shown; when shown it spans the three steps and sits above
    // them.
    if (at(m["error"]["height"]) > 0) {
        EXPECT_NEAR(at(m["error"]["left"]), at(m["steps"][0]["left"]), 1);
        EXPECT_NEAR(at(m["error"]["right"]), at(m["steps"][2]["right"]), 1);
        EXPECT_LT(at(m["error"]["bottom"]), at(m["steps"][0]["top"]));
    }
    // The footer ends within the window height in CSS pixels.
    EXPECT_LE(at(m["footer"]["bottom"]), height + 0.5);
    for (const json& part : m["footerParts"]) EXPECT_LE(at(part["right"]), at(m["footer"]["right"]));
    // The version at the right end of the settings row, the note on a line of its own.
    EXPECT_GT(at(m["version"]["right"]), at(m["footer"]["right"]) - 40);
    // The note starts below the keys button, on a line of its own.
    EXPECT_GE(at(m["note"]["top"]), at(m["keys"]["bottom"]));

    cairo_surface_t* shot = nullptr;
    // At other scales the percentage is added: main-linked-offline at 1.25 is saved as
    // main-linked-offline-125.png.
    const std::string file = std::string(c.name) + (scale == 1.0 ? "" : "-" + std::to_string(std::lround(scale * 100)));
    ASSERT_TRUE(main_page().snapshot(shots_dir() / (file + ".png"), &shot));
    // The snapshot is in screen pixels, so it is 980 by 590 at every scale.
    EXPECT_EQ(cairo_image_surface_get_width(shot), 980);
    EXPECT_EQ(cairo_image_surface_get_height(shot), 590);
    // The picture is in screen pixels.
    const auto on_screen = [&](double x, double y) { return pixel(shot, x * scale, y * scale); };
    // CSS coordinates times the scale give screen pixels: at 1.5, CSS x 2 is screen x 3.
    EXPECT_EQ(on_screen(2, at(m["steps"][0]["top"]) + 20), "#0d1310");  // page background
    for (int i = 0; i < 3; ++i) {
        const json& step = m["steps"][i];
        // 1.5 CSS pixels inside each step's left edge, halfway down, where the case's mark or
        // panel colour must show.
        EXPECT_EQ(on_screen(at(step["left"]) + 1.5, at(step["top"]) + at(step["height"]) / 2), c.marks[i])
            << "mark of step " << i + 1;
    }
    cairo_surface_destroy(shot);
}

// The longest texts each step can show: the longest messages, versions and time phrases.
const std::string kLongPath =
    "/home/ada/.local/share/Steam/steamapps/compatdata/2399150120/pfx/drive_c/users/steamuser/Games/"
    "Blizzard_App_Library/World_of_Warcraft/_forever_";
const std::string kLongName = "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW";  // as long and as wide as a Discord name gets
const std::string kLongDevice = "workshop-pc-in-the-back-room-under-the-stairs";
// Kept to the longest offline and removed-from-account errors that the tests show.
const std::string kOffline = "Could not reach quilby.app. Check your internet connection.";
const std::string kRemoved = "This computer was removed from your quilby account. Link it again to keep uploading.";

// Cases and scales combine into one run each, with names built below.
INSTANTIATE_TEST_SUITE_P(
    Pages, Look,
    ::testing::Combine(
        ::testing::Values(
            LookCase{"main-nothing-set-up", status(), nullptr, {"#d4a44c", "#d4a44c", "#131b17"}},
            LookCase{"main-linked-and-uploading", ready(), "1.4.0", {"#7fc97f", "#7fc97f", "#7fc97f"}},
            // Linked and uploading while the site cannot be reached.
            LookCase{"main-linked-offline", ready({{"error", kOffline}}), "1.4.0", {"#7fc97f", "#7fc97f", "#7fc97f"}},
            // Update offered on a long path, a long name, and the longest upload line.
            LookCase{"main-longest-linked",
                     ready({{"error", kRemoved},
                            {"folder", kLongPath},
                            {"addon_version", "1.3.10"},
                            {"account_name", kLongName},
                            {"device", kLongDevice},
                            {"last_message",
                             "No saved file found yet. Log out of the game or type /reload, then try again."},
                            {"last_sync", kNow - 5399},
                            {"schedule", "10"},
                            {"next_check", kNow + 600},
                            {"autostart", true},
                            {"hotkey_taken", true},
                            {"hotkey_keys", "Control+Alt+Shift+Super+F12"}}),
                     "1.4.10",
                     {"#7fc97f", "#7fc97f", "#7fc97f"}},
            // The longest game note, and the first upload still to come.
            LookCase{"main-longest-notes",
                     ready({{"error", kOffline},
                            {"folder", kLongPath},
                            {"files", json::array()},
                            {"account_name", kLongName},
                            {"device", kLongDevice},
                            {"last_sync", nullptr},
                            {"last_message", nullptr},
                            {"schedule", "10"},
                            {"next_check", kNow + 600}}),
                     "1.4.0",
                     {"#7fc97f", "#7fc97f", "#7fc97f"}},
            LookCase{"main-manual-with-alert",
                     ready({{"error", kOffline},
                            {"schedule", "manual"},
                            {"next_check", nullptr},
                            {"last_message", "Up to date. Nothing new since the last upload."},
                            {"last_sync", kNow - 129599}}),
                     "1.4.0",
                     {"#7fc97f", "#7fc97f", "#7fc97f"}},
            LookCase{
                "main-no-folder-with-alert",
                status({{"error", "World of Warcraft: Forever was not found by itself. Choose the folder below."}}),
                nullptr,
                {"#d4a44c", "#d4a44c", "#131b17"}},
            LookCase{"main-install-while-browser-linking",
                     status({{"error", kOffline}, {"folder", kLongPath}, {"linking", true}}),
                     "1.4.0",
                     {"#d4a44c", "#d4a44c", "#131b17"}},
            // The fullest the steps get: alert line, update offered, a link code, long path.
            LookCase{"main-code-linking-with-alert",
                     status({{"folder", "/home/ada/.wine/drive_c/Program Files (x86)/World of Warcraft/_forever_"},
                             {"addon_version", "1.3.0"},
                             {"linking", true},
                             {"link_code", "KXQ-7RT"},
                             {"error", "Could not reach quilby.app. Check your connection and try again."},
                             {"hotkey_taken", true}}),
                     "1.4.0",
                     {"#7fc97f", "#d4a44c", "#131b17"}},
            // Texts from the disk and the site beyond any real length are cut at a few lines and
            // leave the rest of the page as it is.
            LookCase{"main-beyond-real-lengths",
                     ready({{"error", "The site says: " + std::string(60, 'x') + " " + std::string(400, 'y')},
                            {"folder", "/home/ada/" + std::string(300, 'W') + "/_forever_"},
                            {"addon_version", "1.3.0"},
                            {"account_name", std::string(120, 'G')},
                            {"device", kLongDevice},
                            {"last_message",
                             "No saved file found yet. Log out of the game or type /reload, then try again."},
                            {"last_sync", kNow - 5399},
                            {"schedule", "10"},
                            {"next_check", kNow + 600}}),
                     "1.4.0",
                     {"#7fc97f", "#7fc97f", "#7fc97f"},
                     {"error", "game-path", "link-state"}}),
        // The usual size, and the desktop's large texts.
        ::testing::Values(1.0, 1.25, 1.5)),
    [](const ::testing::TestParamInfo<std::tuple<LookCase, double>>& info) {
        std::string name = std::get<0>(info.param).name;
        // Hyphens are not allowed in gtest test names, so main-nothing-set-up becomes
        // mainnothingsetup.
        std::erase(name, '-');
        const double scale = std::get<1>(info.param);
        // 1.25 adds _125; the usual size adds nothing.
        return scale == 1.0 ? name : name + "_" + std::to_string(std::lround(scale * 100));
    });

// "#rrggbb" within a few steps of another colour in every channel.
bool near(const std::string& a, const std::string& b, int steps = 24) {
    // Compares the red, green and blue pairs at offsets 1, 3 and 5: "#d4a44c" and "#c8a050" differ
    // by 12, 4 and 4, within the default 24.
    for (int i = 1; i < 7; i += 2) {
        if (std::abs(std::stoi(a.substr(i, 2), nullptr, 16) - std::stoi(b.substr(i, 2), nullptr, 16)) > steps)
            return false;
    }
    return true;
}

// The footer's tick boxes are the page's own drawing: an empty box shows nothing inside its
// border, a ticked one is filled with its mark, and the keyboard focus puts a ring around it.
TEST_F(RealKeys, TickBoxesShowTheirStateAndTheKeyboardFocus) {
    // Runs at the usual text size, so CSS pixels and snapshot pixels are the same and boxes
    // measured in the page can be read in the picture.
    open_main(main_setup(status({{"autostart", false}, {"hotkey", true}})));
    ASSERT_TRUE(page_->focus());
    const json boxes = js(R"(return ['autostart', 'hotkey'].map((id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }; });)");
    // The colours inside a box's border, by count; and whether a ring is drawn beside it.
    const auto inside = [](cairo_surface_t* shot, const json& box) {
        // Counts colours 2 pixels in from every side, keeping the border out.
        std::map<std::string, int> seen;
        for (int y = static_cast<int>(box["top"].get<double>()) + 2; y < box["bottom"].get<double>() - 2; ++y) {
            for (int x = static_cast<int>(box["left"].get<double>()) + 2; x < box["right"].get<double>() - 2; ++x) {
                ++seen[pixel(shot, x, y)];
            }
        }
        return seen;
    };
    // Looks for a brass pixel in the 4 pixels left of the box at mid height, where a focus ring
    // would be drawn.
    const auto ringed = [](cairo_surface_t* shot, const json& box) {
        const double y = (box["top"].get<double>() + box["bottom"].get<double>()) / 2;
        for (double x = box["left"].get<double>() - 4; x < box["left"].get<double>(); ++x) {
            if (near(pixel(shot, x, y), "#d4a44c")) return true;
        }
        return false;
    };

    cairo_surface_t* shot = nullptr;
    ASSERT_TRUE(page_->snapshot(shots_dir() / "tick-boxes.png", &shot));
    int marked = 0;
    // Any pixel farther than 4 steps from the panel colour counts as a mark.
    for (const auto& [colour, count] : inside(shot, boxes[0])) marked += near(colour, "#131b17", 4) ? 0 : count;
    EXPECT_EQ(marked, 0) << "the empty box shows a mark";
    // Its border stands apart from the page around it.
    EXPECT_NE(pixel(shot, boxes[0]["left"].get<double>() + 0.5,
                    (boxes[0]["top"].get<double>() + boxes[0]["bottom"].get<double>()) / 2),
              "#0d1310");
    // Colours inside the ticked box, counted by brass fill and by mark colour within a loose 40
    // steps, since the mark's edges blend.
    const auto ticked = inside(shot, boxes[1]);
    int brass = 0, mark = 0, all = 0;
    for (const auto& [colour, count] : ticked) {
        all += count;
        if (near(colour, "#d4a44c", 8)) brass += count;
        if (near(colour, "#14110a", 40)) mark += count;
    }
    EXPECT_GT(brass, all / 2) << "the ticked box is not filled";
    EXPECT_GT(mark, 4) << "the ticked box has no mark";
    // With the focus on the window but not on a box, neither box has a ring.
    EXPECT_FALSE(ringed(shot, boxes[0]));
    EXPECT_FALSE(ringed(shot, boxes[1]));
    cairo_surface_destroy(shot);

    // Tab from the last button of the steps reaches the first box, then the second.
    js("document.getElementById('ledger').focus();");
    // Tab moves the focus to each box in turn; only the focused one has a ring.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "autostart" : "hotkey");
        xdotool({"key", "Tab"});
        const std::string id = i == 0 ? "autostart" : "hotkey";
        // Waits until the page reports the focus moved, before taking the snapshot.
        ASSERT_TRUE(spin_until([&] { return js("return document.activeElement.id;") == id; }, 10));
        ASSERT_TRUE(page_->snapshot(shots_dir() / ("tick-box-focus-" + id + ".png"), &shot));
        EXPECT_EQ(ringed(shot, boxes[i]), true);
        EXPECT_EQ(ringed(shot, boxes[1 - i]), false);
        cairo_surface_destroy(shot);
    }
}

// Hovering a tick box shows, ticked or not: the empty one takes a brass border, the ticked
// one (whose border is brass already) a lighter fill.
TEST_F(RealKeys, TickBoxesAnswerTheHover) {
    open_main(main_setup(status({{"autostart", false}, {"hotkey", true}})));
    ASSERT_TRUE(page_->focus());
    const json boxes = js(R"(return ['autostart', 'hotkey'].map((id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        return { id, left: r.left, top: r.top, right: r.right, bottom: r.bottom }; });)");
    // The view's screen corner, added to CSS positions to get pointer positions at the usual size.
    const auto [x0, y0] = page_->origin();
    // Moves the pointer and waits up to 10 seconds until the page reports the expected element
    // under :hover, with an empty id meaning none.
    const auto point_at = [&](double x, double y, const std::string& hovered) {
        xdotool({"mousemove", std::to_string(x0 + static_cast<int>(x)), std::to_string(y0 + static_cast<int>(y))});
        return spin_until(
            [&] {
                return js("const h = document.querySelectorAll('input:hover'); return h.length ? h[0].id : '';") ==
                       hovered;
            },
            10);
    };
    // The box and its border, pixel by pixel.
    const auto look = [&](const json& box, const std::string& name) {
        // Every pixel of the box including its border, row by row; empty when no snapshot was
        // taken.
        cairo_surface_t* shot = nullptr;
        std::vector<std::string> seen;
        if (!page_->snapshot(shots_dir() / (name + ".png"), &shot)) return seen;
        for (int y = static_cast<int>(box["top"].get<double>()); y < box["bottom"].get<double>(); ++y) {
            for (int x = static_cast<int>(box["left"].get<double>()); x < box["right"].get<double>(); ++x) {
                seen.push_back(pixel(shot, x, y));
            }
        }
        cairo_surface_destroy(shot);
        return seen;
    };
    for (const json& box : boxes) {
        const std::string id = box["id"];
        SCOPED_TRACE(id);
        ASSERT_TRUE(point_at(2, 2, ""));  // the header's corner
        const auto resting = look(box, "tick-box-resting-" + id);
        // The pointer on the box's centre, which must then be the hovered element.
        ASSERT_TRUE(point_at((box["left"].get<double>() + box["right"].get<double>()) / 2,
                             (box["top"].get<double>() + box["bottom"].get<double>()) / 2, id));
        const auto hovered = look(box, "tick-box-hover-" + id);
        // The same box measured twice, so both pictures give the same number of pixels.
        ASSERT_EQ(hovered.size(), resting.size());
        ASSERT_FALSE(resting.empty());
        int changed = 0;
        // A pixel counts as changed when any channel moved by more than 8.
        for (size_t i = 0; i < resting.size(); ++i) changed += near(resting[i], hovered[i], 8) ? 0 : 1;
        EXPECT_GT(changed, static_cast<int>(resting.size()) / 4) << "hovering changes too little";
    }
    // Leaves the pointer off both boxes.
    ASSERT_TRUE(point_at(2, 2, ""));
}

TEST_F(Pages, SearchBoxFitsItsWindow) {
    open_search();
    const json m = js(R"(return { inner: [innerWidth, innerHeight], scroll: document.documentElement.scrollHeight,
                                  bottom: document.querySelector('p').getBoundingClientRect().bottom };)");
    // The search window is not scaled, so the page has exactly the window's size.
    ASSERT_EQ(m["inner"], json::array({560, 132}));
    EXPECT_LE(m["scroll"].get<int>(), 132);
    // The last paragraph ends within the window height.
    EXPECT_LE(m["bottom"].get<double>(), 132);
    EXPECT_TRUE(search_page().snapshot(shots_dir() / "search.png"));
}

}  // namespace
