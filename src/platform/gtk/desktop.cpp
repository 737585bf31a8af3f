/*
 * Shows each page in a WebKit view inside its own GTK top-level window, serves the pages through
 * the custom scheme, and answers the calls pages post. build creates a Window record with its
 * content manager (the shared page script plus a reply-capable message handler), its view and its
 * GTK window, and connects signals whose handlers reach the Desktop through Window::owner;
 * "destroy" runs forget, which erases the record from windows_. on_message sends "plugin:"
 * commands, after the grant check, to the window's own listeners and every other command to
 * options dispatch, answering each call through a PageReply. labels_ and visible_ copy the window
 * labels under labels_mutex_ so any thread can ask about a window, while window actions are posted
 * to the event loop.
 */
#include "platform/gtk/desktop.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <utility>

#include "platform/gtk/app_config.h"
#include "platform/gtk/bridge.h"
#include "platform/gtk/event_loop.h"
#include "platform/icons.h"

namespace quilby {

// Per-window state. Its address is the user data of every signal connected in build, and windows_
// owns it, so it lives until forget erases it.
struct Desktop::Window {
    Desktop* owner = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string page_url;
    gint64 reloaded_at = 0;  // monotonic time of the last load after a lost web process, or 0
    bool page_lost = false;  // its web process ended and the page was not loaded again
    WebKitUserContentManager* content = nullptr;
    // GDK_FUNC_ALL means the window manager's defaults are left alone; any other set is applied by
    // realize.
    GdkWMFunction functions = GDK_FUNC_ALL;
    bool focus_on_show = true;
    // Set only by create_hidden_window; present, window_show and window_hide clear it, and
    // show_pending presents the window only while it is still set.
    bool show_pending = false;
    bridge::Listeners listeners;

    // Handlers that take this record as data are disconnected before the content manager is
    // released, so no message handler is left pointing at a freed record.
    ~Window() {
        g_signal_handlers_disconnect_by_data(content, this);
        g_object_unref(content);
    }
};

namespace {

// The answer to one page call. WebKit objects are only touched on the event loop, whichever
// thread answers.
class PageReply final : public Reply {
public:
    // Holds its own references to the reply and the context, so they outlive the signal handler
    // that created it; the posted task in send releases both.
    PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    // A call that no one answered still settles in the page as a rejection; after a real answer
    // the answered_ flag makes this a no-op.
    ~PageReply() override { send("0The command ended without an answer."); }

    // The first character tags the answer: "1" before the JSON of a result, "0" before the text of
    // a rejection.
    void resolve(std::string json) override { send("1" + json); }
    void reject(std::string text) override { send("0" + text); }

private:
    void send(std::string text) {
        // Only the first of resolve, reject or the destructor gets past this, from any thread, so
        // the references are released exactly once.
        if (answered_.exchange(true)) return;
        event_loop::post([reply = reply_, context = context_, text = std::move(text)] {
            GBytes* bytes = g_bytes_new(text.data(), text.size());
            // Built from bytes with an explicit size, so the text keeps its exact length, embedded
            // NUL bytes included.
            JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            g_bytes_unref(bytes);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::atomic<bool> answered_ = false;
};

// A property that is missing or is not a JavaScript string, such as a number or null, yields
// nothing instead of a converted value.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::optional<std::string> out;
    if (jsc_value_is_string(value)) {
        GBytes* bytes = jsc_value_to_string_as_bytes(value);
        gsize size = 0;
        auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        // Empty bytes may give a null data pointer; that case becomes an empty string of size 0.
        out.emplace(data ? data : "", size);
        g_bytes_unref(bytes);
    }
    g_object_unref(value);
    return out;
}

// Pages stay on our own origin: links and scripts cannot take a window to the network, and
// no page opens a window of its own.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // Responses are not judged here; FALSE leaves WebKit's default handling in place.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Requests for new windows are refused even for our own pages, as are navigations with no
    // address or with another scheme or host; TRUE means the decision is made here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri || !bridge::is_own_page(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// On COMMITTED the old document's listeners are dropped, so emit finds no ids until the new page
// registers again.
void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document starts without listeners.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<Desktop::Window*>(data)->listeners.clear();
}

// A web process that ends again this soon after its page was loaded again is not restarted.
constexpr gint64 kReloadQuietMicros = 30 * G_USEC_PER_SEC;

// The timestamp must be set before the load, because web_process_terminated measures the quiet
// period from it.
void load_page_again(Desktop::Window& window) {
    window.page_lost = false;
    window.reloaded_at = g_get_monotonic_time();
    webkit_web_view_load_uri(window.view, window.page_url.c_str());
}

// A web process killed for its memory or brought down by an engine fault leaves its windows
// blank. Each page is loaded again and fetches what is current as it loads. When the process
// ends again within a short while of that, the page is left blank instead of being restarted
// without end; the next show of the window tries once more.
void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    // A termination the program asked for through the API is not a crash and is left alone.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    auto* window = static_cast<Desktop::Window*>(data);
    // The page's scripts died with the process, so its listener ids no longer mean anything.
    window->listeners.clear();
    // reloaded_at 0 means no reload has happened yet, so a first crash always reloads. Example:
    // reloaded at 100 s and crashed at 120 s, 20 s < 30 s, so the page is left lost; a crash at
    // 140 s reloads again.
    if (window->reloaded_at != 0 && g_get_monotonic_time() - window->reloaded_at < kReloadQuietMicros) {
        window->page_lost = true;
        return;
    }
    load_page_again(*window);
}

// TRUE stops GTK's default handler, so the window stays; FALSE lets it be destroyed, and "destroy"
// then runs forget.
gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Desktop::Window*>(data);
    return window->owner->close_requested(*window) ? TRUE : FALSE;
}

// The GDK window exists only once the widget is realized, so the function set chosen in build can
// only be applied here.
void realize(GtkWidget* widget, gpointer data) {
    auto* window = static_cast<Desktop::Window*>(data);
    if (window->functions != GDK_FUNC_ALL) gdk_window_set_functions(gtk_widget_get_window(widget), window->functions);
}

// Returns a new reference, or nullptr when the loader cannot be made or the data does not decode;
// the loader's pixbuf is only borrowed, hence the ref before the loader is released.
GdkPixbuf* pixbuf_from_png(std::span<const unsigned char> png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GdkPixbuf* pixbuf = nullptr;
    if (loader && gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf) g_object_ref(pixbuf);
    }
    if (loader) g_object_unref(loader);
    return pixbuf;
}

// Five minutes, against the engine's 30-second default described in the constructor.
constexpr double kMemoryCheckSeconds = 300;

// Clears the pending flag and reloads a page left blank after repeated crashes. A window that
// should not take focus is only shown.
void present(Desktop::Window& window) {
    window.show_pending = false;
    if (window.page_lost) load_page_again(window);
    if (!window.focus_on_show) {
        gtk_widget_show(window.window);
        return;
    }
    // Mapped first, so that the present below asks the window manager for the focus: a window
    // that present itself maps carries this program's last user time, which is none when it was
    // opened by a global hotkey, and a window manager does not focus it then.
    gtk_widget_show(window.window);
    gtk_window_present_with_time(GTK_WINDOW(window.window), GDK_CURRENT_TIME);
    // Keyboard input goes to the page, not just to the top-level window.
    gtk_widget_grab_focus(GTK_WIDGET(window.view));
}

}  // namespace

// Binds the event loop to this thread first, so later posts made from this thread run inline.
Desktop::Desktop(Options options) : options_(std::move(options)) {
    event_loop::bind_to_this_thread();
    // With no table given, pages are served from the embedded set.
    if (!options_.pages) options_.pages = &pages::embedded();

    // The engine's own memory check reads the whole /proc/self/smaps of each helper process,
    // every 30 s by default; for two small pages that sit hidden for hours, a check every
    // few minutes is plenty and keeps the idle program asleep.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(pressure, kMemoryCheckSeconds);
    webkit_website_data_manager_set_memory_pressure_settings(pressure);

    // One web context for every window, no disk storage, the smallest caches.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    // The local references to the data manager and to the pressure settings are dropped right
    // after construction.
    context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                               "memory-pressure-settings", pressure, nullptr));
    g_object_unref(data);
    webkit_memory_pressure_settings_free(pressure);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const std::string scheme(bridge::kScheme);
    // No destroy notify is given for this; the Desktop outlives the context because its destructor
    // releases the context last.
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), serve_page, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context_),
                                                          scheme.c_str());

    settings_ = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings_, FALSE);
    // Two small pages need no GPU compositing; drawing them in software keeps the hidden page
    // cheap.
    webkit_settings_set_hardware_acceleration_policy(settings_, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    const std::string script(bridge::page_script());
    // A single script object, created once and added to every window's content manager in build;
    // it runs in the top frame before any page script.
    page_script_ = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);

    // Every window takes the application icon.
    GList* icons = nullptr;
    // Three sizes; an image that fails to decode is skipped, so the icon list may be shorter.
    for (auto png : {icons::png_32, icons::png_128, icons::png_256})
        if (GdkPixbuf* pixbuf = pixbuf_from_png(png)) icons = g_list_append(icons, pixbuf);
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);

    // The platform services, in the order start-up switches them on.
    autostart_ = AutostartEntry::for_this_program();
    notifications_ = std::make_unique<NotificationService>(std::string(app_config::kProductName), icons::png_128);
    // The hotkey is passed on only when on_hotkey was set; otherwise presses are dropped.
    hotkeys_ = std::make_unique<HotkeyService>([this](const Shortcut& shortcut, bool pressed) {
        if (options_.on_hotkey) options_.on_hotkey(*this, shortcut, pressed);
    });
}

// The tray and hotkeys go first so their callbacks stop before the windows are destroyed.
Desktop::~Desktop() {
    tray_.reset();
    hotkeys_.reset();
    while (!windows_.empty()) gtk_widget_destroy(windows_.begin()->second->window);
    // The shared script, settings and context are released only after every view is gone.
    webkit_user_script_unref(page_script_);
    g_object_unref(settings_);
    g_object_unref(context_);
}

// Answers every request on the page scheme. An address outside our origin, or a path pages::serve
// rejects, finishes with a not-found error.
void Desktop::serve_page(WebKitURISchemeRequest* request, gpointer self) {
    auto* desktop = static_cast<Desktop*>(self);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::expected<pages::Answer, std::string> answer = std::unexpected("not one of our pages");
    if (uri && bridge::is_own_page(uri))
        answer = pages::serve(*desktop->options_.pages, webkit_uri_scheme_request_get_path(request),
                              app_config::kContentSecurityPolicy);
    if (!answer) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, answer.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The body moves to the heap and the GBytes owns it; the free function deletes it when the
    // last reference goes, so the stream can read after this returns without copying.
    auto* body = new std::string(std::move(answer->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
    // The Content-Security-Policy header is set only when the answer carries a policy; the content
    // type is also written into that header set.
    if (answer->policy) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", answer->content_type.c_str());
        soup_message_headers_append(headers, "Content-Security-Policy", answer->policy->c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request now holds the response, so the local references are dropped.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The PageReply is made first, so every early return below still answers the page. Being shared
// lets dispatch keep it and answer later from any thread; if the last holder drops it unanswered,
// its destructor rejects.
gboolean Desktop::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* window = static_cast<Window*>(data);
    Desktop& desktop = *window->owner;
    auto answer = std::make_shared<PageReply>(reply, jsc_value_get_context(message));

    // Checked against the address the view shows now, whatever frame posted the message.
    const char* uri = webkit_web_view_get_uri(window->view);
    if (!uri || !bridge::is_own_page(uri)) {
        answer->reject("Calls are only taken from the application's own pages.");
        return TRUE;
    }
    std::optional<std::string> command, args;
    if (jsc_value_is_object(message)) {
        command = string_property(message, "command");
        args = string_property(message, "args");
    }
    // Both fields must be strings; args carries JSON as text.
    if (!command || !args) {
        answer->reject("The call cannot be read.");
        return TRUE;
    }

    // Framework commands never reach dispatch, and the grant is decided by the window's label
    // alone.
    if (command->starts_with(bridge::kFrameworkPrefix)) {
        if (auto denied = bridge::check_grant(*command, window->label)) {
            answer->reject(*denied);
            return TRUE;
        }
        // listen and unlisten change only this window's own listener table.
        auto result = window->listeners.run(*command, *args);
        result ? answer->resolve(*result) : answer->reject(result.error());
        return TRUE;
    }
    if (!desktop.options_.dispatch) {
        answer->reject("Command " + *command + " not found");
        return TRUE;
    }
    // An exception thrown while dispatch runs becomes a rejection; if dispatch had already
    // answered, answered_ makes that reject a no-op.
    try {
        desktop.options_.dispatch(desktop, Invocation{*command, *args, window->label}, answer);
    } catch (const std::exception& e) {
        answer->reject(e.what());
    }
    // TRUE tells WebKit the reply is handled here, including one that is still pending.
    return TRUE;
}

// std::less<> lets a string_view look up the map without building a string.
Desktop::Window* Desktop::find(std::string_view label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

// Without a callback this gives false, so the close goes ahead.
bool Desktop::close_requested(Window& window) {
    return options_.on_close_requested && options_.on_close_requested(*this, window.label);
}

std::expected<Desktop::Window*, std::string> Desktop::build(const WindowSetup& setup) {
    // Labels are unique; a second window with the same label is refused before anything is
    // created.
    if (find(setup.label)) return std::unexpected("A window labelled \"" + setup.label + "\" already exists.");

    auto window = std::make_unique<Window>();
    window->owner = this;
    window->label = setup.label;
    window->focus_on_show = setup.focused;

    window->content = webkit_user_content_manager_new();
    webkit_user_content_manager_add_script(window->content, page_script_);
    const std::string channel(bridge::kChannel);
    // A null world name registers the handler in the default script world, where the injected
    // script runs.
    webkit_user_content_manager_register_script_message_handler_with_reply(window->content, channel.c_str(), nullptr);
    g_signal_connect(window->content, ("script-message-with-reply-received::" + channel).c_str(),
                     G_CALLBACK(on_message), window.get());

    // Windows share one web process: a later window is related to the first one still open.
    // (A related view takes its web context from the other one.)
    window->view = WEBKIT_WEB_VIEW(
        windows_.empty() ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings_,
                                        "user-content-manager", window->content, nullptr)
                         : g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", windows_.begin()->second->view,
                                        "settings", settings_, "user-content-manager", window->content, nullptr));
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(window->view, "load-changed", G_CALLBACK(load_changed), window.get());
    g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(web_process_terminated), window.get());

    GtkWindow* gtk = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    window->window = GTK_WIDGET(gtk);
    gtk_window_set_title(gtk, setup.title.c_str());
    // A resizable window only gets a starting size; a fixed one pins the view instead.
    if (setup.resizable) {
        gtk_window_set_default_size(gtk, setup.width, setup.height);
    } else {
        // A fixed window takes exactly the size its page asks for.
        gtk_widget_set_size_request(GTK_WIDGET(window->view), setup.width, setup.height);
    }
    gtk_window_set_resizable(gtk, setup.resizable);
    if (setup.centered) gtk_window_set_position(gtk, GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(gtk, setup.always_on_top);
    gtk_window_set_skip_taskbar_hint(gtk, setup.skip_taskbar);
    // A function set is only built when minimize or maximize is turned off. Example: resizable and
    // maximizable but not minimizable gives MOVE | CLOSE | RESIZE | MAXIMIZE.
    if (!setup.minimizable || !setup.maximizable) {
        int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
        if (setup.resizable) functions |= GDK_FUNC_RESIZE;
        if (setup.minimizable) functions |= GDK_FUNC_MINIMIZE;
        if (setup.maximizable) functions |= GDK_FUNC_MAXIMIZE;
        window->functions = static_cast<GdkWMFunction>(functions);
    }
    gtk_container_add(GTK_CONTAINER(gtk), GTK_WIDGET(window->view));
    gtk_widget_show(GTK_WIDGET(window->view));
    g_signal_connect(gtk, "realize", G_CALLBACK(realize), window.get());
    g_signal_connect(gtk, "delete-event", G_CALLBACK(delete_event), window.get());
    // The show and hide handlers keep visible_ in step with what GTK reports, whoever caused the
    // change.
    g_signal_connect(gtk, "show", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* w = static_cast<Window*>(data);
                         w->owner->set_visible(*w, true);
                     }),
                     window.get());
    g_signal_connect(gtk, "hide", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* w = static_cast<Window*>(data);
                         w->owner->set_visible(*w, false);
                     }),
                     window.get());
    // forget erases the unique_ptr, which frees this Window.
    g_signal_connect(gtk, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* w = static_cast<Window*>(data);
                         w->owner->forget(*w);
                     }),
                     window.get());
    if (options_.application) gtk_application_add_window(options_.application, gtk);

    // Loading starts now, but the window is not shown; create_window or show_pending shows it.
    window->page_url = bridge::page_url(setup.page);
    webkit_web_view_load_uri(window->view, window->page_url.c_str());

    Window* raw = window.get();
    // labels_ is filled last, under the lock, so other threads see the window only once windows_
    // holds it.
    windows_.emplace(setup.label, std::move(window));
    std::lock_guard lock(labels_mutex_);
    labels_.insert(setup.label);
    return raw;
}

void Desktop::set_visible(Window& window, bool visible) {
    std::lock_guard lock(labels_mutex_);
    if (visible) {
        visible_.insert(window.label);
    } else {
        visible_.erase(window.label);
    }
}

// The labels go first, under the lock, so other threads stop seeing the window before it is freed.
void Desktop::forget(Window& window) {
    {
        std::lock_guard lock(labels_mutex_);
        labels_.erase(window.label);
        visible_.erase(window.label);
    }
    // The view's handlers hold this record as data; erasing it next runs ~Window, which drops the
    // content manager's handlers too.
    g_signal_handlers_disconnect_by_data(window.view, &window);
    auto it = windows_.find(window.label);
    if (it != windows_.end()) windows_.erase(it);
}

// Used at start-up so a request can hide the window before show_pending would show it.
std::expected<void, std::string> Desktop::create_hidden_window(const WindowSetup& setup) {
    auto window = build(setup);
    if (!window) return std::unexpected(window.error());
    (*window)->show_pending = true;
    return {};
}

void Desktop::show_pending(std::string_view label) {
    // Does nothing for an unknown label, or when a show or hide already cleared the pending flag.
    if (Window* window = find(label); window && window->show_pending) present(*window);
}

// Existence is checked now, under the mutex. The window may be gone by the time the task runs, so
// it is looked up again and skipped if missing. On the loop thread post runs f inline.
std::expected<void, std::string> Desktop::with_window(std::string_view label, std::function<void(Window&)> f) {
    if (!window_exists(label)) return std::unexpected("There is no window labelled \"" + std::string(label) + "\".");
    event_loop::post([this, label = std::string(label), f = std::move(f)] {
        if (Window* window = find(label)) f(*window);
    });
    return {};
}

bool Desktop::window_exists(std::string_view label) {
    std::lock_guard lock(labels_mutex_);
    return labels_.contains(label);
}

bool Desktop::window_visible(std::string_view label) {
    std::lock_guard lock(labels_mutex_);
    return visible_.contains(label);
}

// Clearing the pending flag keeps a later show_pending from presenting it again; this shows
// without asking for focus.
std::expected<void, std::string> Desktop::window_show(std::string_view label) {
    return with_window(label, [](Window& w) {
        w.show_pending = false;
        if (w.page_lost) load_page_again(w);
        gtk_widget_show(w.window);
    });
}

std::expected<void, std::string> Desktop::window_unminimize(std::string_view label) {
    return with_window(label, [](Window& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}

std::expected<void, std::string> Desktop::window_focus(std::string_view label) {
    return with_window(label, [](Window& w) {
        gtk_window_present_with_time(GTK_WINDOW(w.window), GDK_CURRENT_TIME);
        gtk_widget_grab_focus(GTK_WIDGET(w.view));
    });
}

// Clearing the pending flag keeps a window hidden before start-up showed it from appearing later.
std::expected<void, std::string> Desktop::window_hide(std::string_view label) {
    return with_window(label, [](Window& w) {
        w.show_pending = false;
        gtk_widget_hide(w.window);
    });
}

std::expected<void, std::string> Desktop::window_minimize(std::string_view label) {
    return with_window(label, [](Window& w) { gtk_window_iconify(GTK_WINDOW(w.window)); });
}

// Off the loop thread the work is posted with a copy of setup and success is returned at once; any
// error from build there is dropped.
std::expected<void, std::string> Desktop::create_window(const WindowSetup& setup) {
    if (!event_loop::on_loop_thread()) {
        event_loop::post([this, setup] { (void)create_window(setup); });
        return {};
    }
    auto window = build(setup);
    if (!window) return std::unexpected(window.error());
    // present applies the setup's focus choice.
    present(**window);
    return {};
}

std::expected<void, std::string> Desktop::emit(std::string_view event, std::string payload_json) {
    // The payload is checked here, so only valid JSON is put into a page script.
    if (!nlohmann::json::accept(payload_json))
        return std::unexpected("The payload of event " + std::string(event) + " is not JSON.");
    event_loop::post([this, event = std::string(event), payload = std::move(payload_json)] {
        // Only windows with listeners for this event get a script; evaluation is fire-and-forget,
        // with no result callback.
        for (auto& [label, window] : windows_) {
            auto ids = window->listeners.ids_for(event);
            if (ids.empty()) continue;
            const std::string script = bridge::event_script(ids, payload);
            webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
        }
    });
    return {};
}

GtkWindow* Desktop::gtk_window(std::string_view label) const {
    Window* window = find(label);
    // Null for an unknown label.
    return window ? GTK_WINDOW(window->window) : nullptr;
}

WebKitWebView* Desktop::web_view(std::string_view label) const {
    Window* window = find(label);
    return window ? window->view : nullptr;
}

void Desktop::exit(int code) {
    // Posted, so on_exit runs on the event loop; nothing happens without an on_exit.
    event_loop::post([this, code] {
        if (options_.on_exit) options_.on_exit(code);
    });
}

// --- platform services ---

std::expected<void, std::string> Desktop::notify(const std::string& title, const std::string& body) {
    return notifications_->show(title, body);
}

std::expected<bool, std::string> Desktop::autostart_is_enabled() {
    // autostart_ keeps the error from for_this_program, and each call returns it again.
    if (!autostart_) return std::unexpected(autostart_.error());
    return autostart_->is_enabled();
}

std::expected<void, std::string> Desktop::autostart_enable() {
    if (!autostart_) return std::unexpected(autostart_.error());
    return autostart_->enable();
}

std::expected<void, std::string> Desktop::autostart_disable() {
    if (!autostart_) return std::unexpected(autostart_.error());
    return autostart_->disable();
}

std::expected<void, HotkeyRefusal> Desktop::hotkey_register(const Shortcut& shortcut) {
    return hotkeys_->register_shortcut(shortcut);
}

std::expected<void, std::string> Desktop::hotkey_unregister(const Shortcut& shortcut) {
    return hotkeys_->unregister_shortcut(shortcut);
}

bool Desktop::hotkey_is_registered(const Shortcut& shortcut) { return hotkeys_->is_registered(shortcut); }

void Desktop::pick_folder(const std::string& title, FolderChosen chosen) {
    folder_picker_.pick(title, std::move(chosen));
}

std::expected<void, std::string> Desktop::tray_create(TraySetup setup) {
    try {
        // Runs on the event loop and waits for the result; the tray's callback records whether it
        // is shown in the atomic tray_shown_.
        return event_loop::call([this, setup = std::move(setup)]() mutable -> std::expected<void, std::string> {
            auto tray = TrayIcon::create(std::move(setup), {icons::png_32, icons::png_128, icons::png_256},
                                         [this](bool shown) { tray_shown_ = shown; });
            if (!tray) return std::unexpected(tray.error());
            tray_ = std::move(*tray);
            return {};
        });
    } catch (const std::future_error&) {
        return std::unexpected(std::string("the event loop is not running"));
    }
}

// An atomic read, so any thread may ask.
bool Desktop::tray_shown() { return tray_shown_; }

std::expected<void, std::string> Desktop::open_url(const std::string& url) { return browser_.open_url(url); }
void Desktop::open_url_no_wait(const std::string& url) { browser_.open_url_no_wait(url); }

}  // namespace quilby
