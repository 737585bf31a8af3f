/*
 * Provides the script injected into each page, the page address checks, the grant check, and the
 * registry behind the event commands. The page script posts {command, args} to the message handler
 * and decodes answers that start with '1' or '0'. Its listen stores the handler under its own id
 * before sending plugin:event|listen. Listeners::run keeps id-to-event entries, ids_for finds the
 * ids for an emitted event, and event_script builds the call to window.__quilby_event that passes
 * the payload to those handlers.
 */
#include "platform/gtk/bridge.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "platform/gtk/app_config.h"

namespace quilby::bridge {
namespace {

// Answers arrive as one text: "1" + the JSON value, or "0" + the rejection text. Listener ids
// are given by the page, so a handler is in place before any event can reach it.
constexpr std::string_view kPageScript = R"js((() => {
  'use strict';
  if (window.quilby) return;
  const channel = window.webkit.messageHandlers.quilby;
  const handlers = new Map();
  let nextId = 1;
  const text = (error) => (error instanceof Error ? error.message : String(error));

  const invoke = (command, args) => {
    let argsText;
    try {
      argsText = JSON.stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject(text(error));
    }
    const message = { command: String(command), args: argsText === undefined ? 'null' : argsText };
    return channel.postMessage(message).then(
      (answer) => {
        if (answer[0] === '1') return JSON.parse(answer.slice(1));
        throw answer.slice(1);
      },
      (error) => {
        throw text(error);
      });
  };

  const listen = (event, handler) => {
    const name = String(event);
    const id = nextId++;
    handlers.set(id, handler);
    return invoke('plugin:event|listen', { event: name, handler: id }).then(
      () => () => {
        if (handlers.delete(id))
          invoke('plugin:event|unlisten', { event: name, eventId: id }).catch(() => {});
      },
      (error) => {
        handlers.delete(id);
        throw error;
      });
  };

  const deliver = (ids, payload) => {
    for (const id of ids) {
      const handler = handlers.get(id);
      if (typeof handler !== 'function') continue;
      try {
        handler(JSON.parse(payload));
      } catch (error) {
        setTimeout(() => { throw error; });
      }
    }
  };

  Object.defineProperty(window, 'quilby', { value: Object.freeze({ invoke, listen }), enumerable: true });
  Object.defineProperty(window, '__quilby_event', { value: deliver });
})();
)js";

// These must match the names the page script invokes and the commands in app_config::kGrant.
constexpr std::string_view kListen = "plugin:event|listen";
constexpr std::string_view kUnlisten = "plugin:event|unlisten";

std::string bad_args(std::string_view key, std::string_view command, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string missing_key(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

// Refuses empty names. Each byte goes to isalnum as unsigned char, so a byte above 127 is never
// passed as a negative int.
bool valid_event_name(std::string_view name) {
    return !name.empty() && std::ranges::all_of(name, [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

// Reads the string `key` and the positive integer `id_key` of an argument object.
std::expected<std::pair<std::string, std::uint64_t>, std::string> read_args(std::string_view command,
                                                                            std::string_view args_json,
                                                                            std::string_view id_key) {
    // Parsing with exceptions off turns malformed text into a discarded value. That value is not
    // an object, so it meets the first refusal.
    auto args = nlohmann::json::parse(args_json, nullptr, false);
    if (!args.is_object()) return std::unexpected(bad_args("event", command, "the arguments are not an object"));
    auto event = args.find("event");
    // The texts nest, for example: invalid args `event` for command `plugin:event|listen`: command
    // plugin:event|listen missing required key event.
    if (event == args.end()) return std::unexpected(bad_args("event", command, missing_key(command, "event")));
    if (!event->is_string() || !valid_event_name(event->get_ref<const std::string&>()))
        return std::unexpected(
            bad_args("event", command, "an event name holds letters, digits, '-', '/', ':' and '_' only"));
    auto id = args.find(id_key);
    if (id == args.end()) return std::unexpected(bad_args(id_key, command, missing_key(command, id_key)));
    // is_number_unsigned refuses negative numbers and fractions such as 1.5. Zero is refused, and
    // the page's ids start at 1.
    if (!id->is_number_unsigned() || id->get<std::uint64_t>() == 0)
        return std::unexpected(bad_args(id_key, command, "expected a positive integer"));
    return std::pair{event->get<std::string>(), id->get<std::uint64_t>()};
}

}  // namespace

std::string_view page_script() { return kPageScript; }

// "search.html" becomes kPageOrigin followed by "/search.html".
std::string page_url(std::string_view page) { return std::string(kPageOrigin) + "/" + std::string(page); }

bool is_own_page(std::string_view uri) {
    // Requires '/' right after the origin. An address whose host only begins with the origin's
    // text, or the bare origin, is not an own page.
    return uri.starts_with(kPageOrigin) && uri.size() > kPageOrigin.size() && uri[kPageOrigin.size()] == '/';
}

// nullopt means allowed. Both the command and the calling window must be listed, otherwise the
// text names both.
std::optional<std::string> check_grant(std::string_view command, std::string_view window_label) {
    const auto& grant = app_config::kGrant;
    bool command_granted = std::ranges::find(grant.commands, command) != grant.commands.end();
    bool window_granted = std::ranges::find(grant.windows, window_label) != grant.windows.end();
    if (command_granted && window_granted) return std::nullopt;
    return std::string(command) + " not allowed in window \"" + std::string(window_label) + "\"";
}

std::expected<std::string, std::string> Listeners::run(std::string_view command, std::string_view args_json) {
    if (command == kListen) {
        auto args = read_args(command, args_json, "handler");
        if (!args) return std::unexpected(args.error());
        // A repeated id replaces its event name. The answer is the id as JSON number text, which
        // the page's listen ignores.
        by_id_[args->second] = args->first;
        return std::to_string(args->second);
    }
    if (command == kUnlisten) {
        auto args = read_args(command, args_json, "eventId");
        if (!args) return std::unexpected(args.error());
        auto it = by_id_.find(args->second);
        // Removes the entry only when the id is listed under that same event. An unknown id or a
        // different event still answers "null", so once the arguments read, unlisten does not
        // fail.
        if (it != by_id_.end() && it->second == args->first) by_id_.erase(it);
        return "null";
    }
    // Any other command, including other plugin: names, is refused.
    return std::unexpected("Command " + std::string(command) + " not found");
}

std::vector<std::uint64_t> Listeners::ids_for(std::string_view event) const {
    std::vector<std::uint64_t> ids;
    // Scans every listener, and the result is empty when no page listens for the event.
    for (const auto& [id, name] : by_id_)
        if (name == event) ids.push_back(id);
    return ids;
}

std::string event_script(const std::vector<std::uint64_t>& ids, std::string_view payload_json) {
    // The payload goes in as a string literal and is parsed by the page, so no payload text can
    // become code.
    const std::string payload =
        nlohmann::json(std::string(payload_json)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    // The existence test lets a page without the script ignore the call. Ids [3,7] with payload
    // text {"a":1} give window.__quilby_event([3,7], "{\"a\":1}").
    return "window.__quilby_event && window.__quilby_event(" + nlohmann::json(ids).dump() + ", " + payload + ");";
}

}  // namespace quilby::bridge
