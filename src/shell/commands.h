// The IPC command dispatcher: the 16 commands that the pages call.
#pragma once

#include <memory>

#include "platform/app_handle.h"
#include "sync/settings.h"

namespace quilby {

// Runs or starts the command of one call and answers it exactly once. Returns false, without
// answering, when the name is none of the 16 (the framework then rejects it as not found).
bool dispatch_command(AppHandle& app, const Shared& shared, const Invocation& call,
                      const std::shared_ptr<Reply>& reply);

// "Command {} not found"
std::string command_not_found_text(const std::string& name);

}  // namespace quilby
