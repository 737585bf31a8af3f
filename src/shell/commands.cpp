/*
 * Routes each call from the pages by its command name: choose_folder opens a dialog on the event
 * loop and stores the pick in a pool task, find_game, install_addon, sync_now and latest_addon run
 * as tasks on the pool, and the rest run at once on the calling thread. Each command reads its
 * arguments through Args, changes the shared app state under its lock, saves the settings, and
 * most answer with get_status. Answers go through answer(), which resolves the reply with a JSON
 * text or rejects it with a message; an unknown name returns false and leaves the reply untouched.
 */
#include "shell/commands.h"

#include <array>
#include <optional>
#include <string_view>

#include "core/clock.h"
#include "core/json_read.h"
#include "core/json_write.h"
#include "hotkey/hotkey_rules.h"
#include "platform/app_windows.h"
#include "shell/search.h"
#include "shell/task_pool.h"
#include "site/client.h"
#include "site/key_store.h"
#include "site/linking.h"
#include "sync/status.h"
#include "sync/upload.h"
#include "wow/addon.h"
#include "wow/discovery.h"

namespace quilby {
namespace {

constexpr std::string_view kComboUnusable = "That combination is not one this computer can use.";
constexpr std::string_view kComboTaken = "Another program is already using that combination. Choose another.";
constexpr std::string_view kPickTitle = "Choose your World of Warcraft folder";
constexpr std::string_view kNotAGameFolder =
    "That folder is not a World of Warcraft folder. Pick the one that holds _forever_.";
constexpr std::string_view kPathCannotBeKept =
    "That folder's path has characters that cannot be kept; rename the folder or choose another.";
constexpr std::string_view kForeverNotFound =
    "World of Warcraft: Forever was not found by itself. Choose the folder below.";
constexpr std::string_view kFolderFirst = "Choose your World of Warcraft folder first.";
constexpr std::string_view kAddonInstalled = "Addon installed. If the game is open, type /reload to load it.";

// The arguments of one call, read the way the framework reads them: a key given twice keeps
// its later value; anything but an object has no keys; a text the JSON reader refuses fails
// every key with the reader's reason.
class Args {
public:
    // A parse failure keeps only the reader's reason; a parsed value that is not an object is
    // dropped, so value_ stays default-built and offers no keys.
    Args(const Invocation& call) : command_(call.command) {
        auto parsed = json::parse(call.args_json);
        if (!parsed) {
            unreadable_ = std::move(parsed.error());
        } else if (parsed->kind == json::Value::Kind::Object) {
            value_ = std::move(*parsed);
        }
    }

    std::expected<bool, std::string> boolean(std::string_view key) const { return get(key, json::as_bool); }
    std::expected<std::string, std::string> text(std::string_view key) const { return get(key, json::as_string); }

private:
    template <class F>
    auto get(std::string_view key, F reader) const -> decltype(reader(std::declval<json::Value>())) {
        if (unreadable_) return std::unexpected(bad(key, *unreadable_));
        const json::Value* found = nullptr;
        if (value_.object) {
            for (const auto& [k, v] : *value_.object) {
                if (k == key) found = &v;
            }
        }
        if (!found) {
            return std::unexpected(bad(key, "command " + command_ + " missing required key " + std::string(key)));
        }
        auto r = reader(*found);
        if (!r) return std::unexpected(bad(key, r.error()));
        return r;
    }
    // For key "on" of set_hotkey this gives "invalid args `on` for command `set_hotkey`: "
    // followed by the reason.
    std::string bad(std::string_view key, const std::string& reason) const {
        return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason;
    }

    std::string command_;
    json::Value value_;
    std::optional<std::string> unreadable_;  // the JSON reader's reason
};

// An unset hotkey setting counts as on.
bool hotkey_on(const Config& c) { return c.hotkey.value_or(true); }

// --- quick commands; each returns the JSON answer or the rejection text ---
using Answer = std::expected<std::string, std::string>;

// Answers null rather than the status; only a missing or non-boolean withCode rejects.
Answer start_link_command(AppHandle& app, const Shared& shared, const Args& args) {
    auto with_code = args.boolean("withCode");
    if (!with_code) return std::unexpected(with_code.error());
    site::start_link(app, shared, *with_code);
    return "null";
}

// Only sets the shared cancel flag and answers at once, without waiting for any link in progress
// to stop.
Answer cancel_link(const Shared& shared) {
    shared.link_cancel->store(true);
    return "null";
}

// The key, the account name and the uploaded list go together under one lock, with a failed
// removal of the stored key ignored; the block releases the lock before get_status runs.
Answer unlink(AppHandle& app, const Shared& shared) {
    {
        auto state = shared.app_state->lock();
        state->upload_key.reset();
        state->settings.account_name.reset();
        state->settings.uploaded.clear();
        if (auto entry = site::upload_key_entry()) (void)entry->remove();
        save_settings(*state);
    }
    return get_status(app, shared);
}

Answer set_schedule(AppHandle& app, const Shared& shared, const Args& args) {
    auto schedule = args.text("schedule");
    if (!schedule) return std::unexpected(schedule.error());
    // A schedule outside these five is ignored without an error, and the answer is still the
    // status; an accepted one also ends a pause and restarts the count from now.
    static constexpr std::array<std::string_view, 5> kAccepted{"saved", "1", "5", "10", "manual"};
    for (std::string_view accepted : kAccepted) {
        if (*schedule != accepted) continue;
        auto state = shared.app_state->lock();
        state->settings.schedule = *schedule;
        state->settings.paused = false;
        state->last_run = unix_now();
        save_settings(*state);
        break;
    }
    return get_status(app, shared);
}

// Failures to enable or disable autostart are dropped; the answer is the status either way.
Answer set_autostart(AppHandle& app, const Shared& shared, const Args& args) {
    auto on = args.boolean("on");
    if (!on) return std::unexpected(on.error());
    if (*on) {
        (void)app.autostart_enable();
    } else {
        (void)app.autostart_disable();
    }
    return get_status(app, shared);
}

// Registers or unregisters the combination in force only when its registration differs from the
// wanted state, so repeating a call changes nothing; a refused registration is ignored.
Answer set_hotkey(AppHandle& app, const Shared& shared, const Args& args) {
    auto on = args.boolean("on");
    if (!on) return std::unexpected(on.error());
    Shortcut in_force;
    {
        auto state = shared.app_state->lock();
        state->settings.hotkey = *on;
        save_settings(*state);
        in_force = effective_hotkey(state->settings.hotkey_keys);
    }
    const bool registered = app.hotkey_is_registered(in_force);
    if (*on && !registered) {
        (void)app.hotkey_register(in_force);
    } else if (!*on && registered) {
        (void)app.hotkey_unregister(in_force);
    }
    return get_status(app, shared);
}

// The text is checked, brought to normal form, then parsed, each failure rejecting before any
// state is touched. While the hotkey is off, or the combination is unchanged, only the stored keys
// change.
Answer set_search_keys(AppHandle& app, const Shared& shared, const Args& args) {
    auto keys = args.text("keys");
    if (!keys) return std::unexpected(keys.error());
    auto normal = check_hotkey_keys(*keys);
    if (!normal) return std::unexpected(normal.error());
    const std::optional<Shortcut> wanted = parse_shortcut(*normal);
    if (!wanted) return std::unexpected(std::string(kComboUnusable));

    Shortcut in_force;
    bool on;
    {
        auto state = shared.app_state->lock();
        in_force = effective_hotkey(state->settings.hotkey_keys);
        on = hotkey_on(state->settings);
    }
    if (on && *wanted != in_force) {
        // Hold the new keys before the old ones are given up.
        if (auto held = app.hotkey_register(*wanted); !held) {
            // An Unusable refusal gets the unusable message, any other refusal the taken one;
            // nothing is given up and the stored keys stay as they were.
            return std::unexpected(std::string(held.error() == HotkeyRefusal::Unusable ? kComboUnusable : kComboTaken));
        }
        // The old combination is let go only if it is still registered, for example not after a
        // failed registration at start-up.
        if (app.hotkey_is_registered(in_force)) (void)app.hotkey_unregister(in_force);
    }
    {
        auto state = shared.app_state->lock();
        state->settings.hotkey_keys = *normal;
        save_settings(*state);
    }
    return get_status(app, shared);
}

Answer open_site(AppHandle& app, const Args& args) {
    auto page = args.text("page");
    if (!page) return std::unexpected(page.error());
    site::open_site_page(app, *page);
    return "null";
}

void hide_search_window(AppHandle& app) {
    if (app.window_exists(kSearchWindow)) (void)app.window_hide(kSearchWindow);
}

// The search window is hidden even when nothing is left to search for and no page opens.
Answer search_site(AppHandle& app, const Args& args) {
    auto typed = args.text("text");
    if (!typed) return std::unexpected(typed.error());
    if (auto encoded = encoded_search_text(*typed)) {
        app.open_url_no_wait(site::site_base_url() + "/search?q=" + *encoded);
    }
    hide_search_window(app);
    return "null";
}

Answer hide_search(AppHandle& app) {
    hide_search_window(app);
    return "null";
}

// --- slow commands: bodies of their tasks ---
// choose_folder's task, once its dialog has closed.
Answer store_picked_folder(AppHandle& app, const Shared& shared, const std::optional<std::string>& picked) {
    // A cancelled dialog changes nothing but still answers the status. With two folders found and
    // only the second keepable, the second is stored; with folders found but none keepable the
    // error names the path, and with none found it says the folder is not a game folder.
    if (picked) {
        std::vector<wow::GameFolder> found = wow::game_folders_in(*picked);
        const bool any_found = !found.empty();
        std::erase_if(found, [](const wow::GameFolder& f) { return !wow::path_can_be_kept(f.path); });
        auto state = shared.app_state->lock();
        if (!found.empty()) {
            state->settings.folder = found.front().path;
            state->error.reset();
        } else {
            state->error = std::string(any_found ? kPathCannotBeKept : kNotAGameFolder);
        }
        save_settings(*state);
    }
    return get_status(app, shared);
}

// A job that throws rejects with the panic text; otherwise the first Forever folder, or the
// not-found message, is stored and saved.
Answer find_game(AppHandle& app, const Shared& shared) {
    auto found = run_blocking_job([] { return wow::find_game_job(); });
    if (!found) return std::unexpected(found.error());
    {
        auto state = shared.app_state->lock();
        if (auto forever = wow::first_forever_folder(*found)) {
            state->settings.folder = forever->path;
            state->error.reset();
        } else {
            state->error = std::string(kForeverNotFound);
        }
        save_settings(*state);
    }
    return get_status(app, shared);
}

// The folder is copied out under the lock so the lock is not held through the download. The outer
// failure is a thrown job and rejects; the inner one is a failed install, stored as the state's
// error and still answered with the status.
Answer install_addon(AppHandle& app, const Shared& shared) {
    std::optional<std::string> folder;
    {
        auto state = shared.app_state->lock();
        folder = state->settings.folder;
    }
    if (!folder) return std::unexpected(std::string(kFolderFirst));
    auto outcome = run_blocking_job([&] { return wow::download_and_install_addon(*folder); });
    if (!outcome) return std::unexpected(outcome.error());
    {
        auto state = shared.app_state->lock();
        if (*outcome) {
            state->error.reset();
            state->settings.last_message = std::string(kAddonInstalled);
        } else {
            state->error = outcome->error();
        }
        save_settings(*state);
    }
    return get_status(app, shared);
}

// A thrown job and an absent version both answer "null", so this never rejects.
Answer latest_addon() {
    auto version = run_blocking_job([] { return wow::fetch_latest_addon_version(); });
    if (!version || !*version) return "null";
    return json::compact(json::Ordered(**version));
}

// The job returns nothing; only a throw rejects.
Answer sync_now(AppHandle& app, const Shared& shared) {
    auto done = run_blocking_job([&] { sync_now_job(app, shared); });
    if (!done) return std::unexpected(done.error());
    return get_status(app, shared);
}

void answer(const std::shared_ptr<Reply>& reply, Answer result) {
    if (result) {
        reply->resolve(std::move(*result));
    } else {
        reply->reject(std::move(result.error()));
    }
}

// Both callbacks hold the reply, so a task the pool drops before it ran rejects the reply with the
// cancel text instead.
void spawn_answering_task(const std::shared_ptr<Reply>& reply, std::function<Answer()> body) {
    spawn_task([reply, body = std::move(body)] { answer(reply, body()); },
               [reply](std::string text) { reply->reject(std::move(text)); });
}

}  // namespace

std::string command_not_found_text(const std::string& name) { return "Command " + name + " not found"; }

bool dispatch_command(AppHandle& app, const Shared& shared, const Invocation& call,
                      const std::shared_ptr<Reply>& reply) {
    const std::string& name = call.command;
    // Arguments are parsed once, before the name is known, even for commands that take none.
    const Args args(call);
    // Tasks and the dialog callback capture this pointer, so the AppHandle must outlive every one
    // of them.
    AppHandle* handle = &app;

    // The dialog waits for the user on the event loop, holding no worker of the pool, so open
    // dialogs never keep the other slow commands waiting; the pick is stored by a task.
    if (name == "choose_folder") {
        app.pick_folder(std::string(kPickTitle), [handle, shared, reply](std::optional<std::string> picked) {
            spawn_answering_task(reply, [handle, shared, picked = std::move(picked)] {
                return store_picked_folder(*handle, shared, picked);
            });
        });
        return true;
    }

    // The other slow commands: a task on the pool, answered from there.
    using Slow = Answer (*)(AppHandle&, const Shared&);
    Slow slow = nullptr;
    if (name == "find_game") slow = find_game;
    if (name == "install_addon") slow = install_addon;
    if (name == "sync_now") slow = sync_now;
    // latest_addon does not fit the Slow signature, so it is marked by slow staying null and
    // called inside the task.
    if (slow || name == "latest_addon") {
        spawn_answering_task(reply, [handle, shared, slow] { return slow ? slow(*handle, shared) : latest_addon(); });
        return true;
    }

    std::optional<Answer> result;
    if (name == "get_status")
        result = get_status(app, shared);
    else if (name == "start_link")
        result = start_link_command(app, shared, args);
    else if (name == "cancel_link")
        result = cancel_link(shared);
    else if (name == "unlink")
        result = unlink(app, shared);
    else if (name == "set_schedule")
        result = set_schedule(app, shared, args);
    else if (name == "set_autostart")
        result = set_autostart(app, shared, args);
    else if (name == "set_hotkey")
        result = set_hotkey(app, shared, args);
    else if (name == "set_search_keys")
        result = set_search_keys(app, shared, args);
    else if (name == "open_site")
        result = open_site(app, args);
    else if (name == "search_site")
        result = search_site(app, args);
    else if (name == "hide_search")
        result = hide_search(app);
    // An unknown name leaves result empty and the reply unanswered.
    if (!result) return false;
    answer(reply, std::move(*result));
    return true;
}

}  // namespace quilby
