// The IPC bridge between the pages and the program: the script that gives every page its
// `window.quilby` object, the grant check for the framework's own commands, and the event
// listeners each page registered.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilby::bridge {

// Pages are served as quilby://localhost/<key>.
inline constexpr std::string_view kScheme = "quilby";
inline constexpr std::string_view kPageOrigin = "quilby://localhost";
// The name of the script-message handler the page script posts to.
inline constexpr std::string_view kChannel = "quilby";
// Framework commands begin with this; every other name is a program command.
inline constexpr std::string_view kFrameworkPrefix = "plugin:";

// Injected at document start: `window.quilby.invoke(command, args)` and
// `window.quilby.listen(event, handler)`.
std::string_view page_script();

// The address of a page of ours.
std::string page_url(std::string_view page);
// True for an address of our own pages (scheme and host), whatever the path.
bool is_own_page(std::string_view uri);

// The framework's permission error, or nothing when the window may call the command.
std::optional<std::string> check_grant(std::string_view command, std::string_view window_label);

// The event listeners of one loaded page. Reset when the page loads again.
class Listeners {
public:
    // Runs plugin:event|listen or plugin:event|unlisten: the JSON answer, or the rejection text.
    std::expected<std::string, std::string> run(std::string_view command, std::string_view args_json);
    // The listener ids registered for an event.
    std::vector<std::uint64_t> ids_for(std::string_view event) const;
    void clear() { by_id_.clear(); }

private:
    std::map<std::uint64_t, std::string> by_id_;
};

// A script that hands one event's payload (a JSON text) to the page's listeners with these ids.
std::string event_script(const std::vector<std::uint64_t>& ids, std::string_view payload_json);

}  // namespace quilby::bridge
