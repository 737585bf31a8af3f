/*
 * Hands the program's hooks to the GTK application runner and returns its exit code. Setup stores
 * the shared state in a holder that the dispatch hook also captures, so commands see the state
 * only after setup succeeded.
 */
#include <memory>
#include <optional>

#include "platform/gtk/application.h"
#include "shell/commands.h"
#include "shell/setup.h"
#include "shell/startup.h"

int main(int argc, char** argv) {
    using namespace quilby;
    // The managed state: made by setup, handed to every command.
    auto managed = std::make_shared<std::optional<Shared>>();
    Hooks hooks;
    hooks.setup = [managed](AppHandle& app, const std::vector<std::string>& args) -> std::expected<void, std::string> {
        auto shared = set_up_app(app, args);
        if (!shared) return std::unexpected(shared.error());
        *managed = std::move(*shared);
        return {};
    };
    hooks.dispatch = [managed](AppHandle& app, Invocation call, std::shared_ptr<Reply> reply) {
        // Before setup has stored the state, and for an unknown name, the call is rejected as not
        // found.
        if (!managed->has_value() || !dispatch_command(app, **managed, call, reply)) {
            reply->reject(command_not_found_text(call.command));
        }
    };
    hooks.on_hotkey = on_search_hotkey;
    hooks.on_second_start = on_second_start;
    hooks.on_close_requested = hide_on_close;
    return run_application(argc, argv, std::move(hooks));
}
