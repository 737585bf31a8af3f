#include <memory>

#include "platform/gtk/application.h"
#include "shell/startup.h"

int main(int argc, char** argv) {
    using namespace quilby;
    Hooks hooks;
    hooks.setup = [](AppHandle&, const std::vector<std::string>&) -> std::expected<void, std::string> { return {}; };
    hooks.dispatch = [](AppHandle&, Invocation call, std::shared_ptr<Reply> reply) {
        reply->reject("Command " + call.command + " not found");
    };
    hooks.on_hotkey = [](AppHandle&, const Shortcut&, bool) {};
    hooks.on_second_start = on_second_start;
    hooks.on_close_requested = hide_on_close;
    return run_application(argc, argv, std::move(hooks));
}
