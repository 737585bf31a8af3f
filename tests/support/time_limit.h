// Calls that must not block for good (a pipe in the game's folder, a device that never ends).
#pragma once

#include <chrono>
#include <functional>

namespace quilby::test {

// Runs call on its own thread and waits for it. When it has not ended after limit, the test
// program ends at once with a failure: a stuck call cannot be cleaned up, and a failed suite
// is better than one that never finishes. An exception of the call is thrown again here.
void run_or_fail(const std::function<void()>& call, std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace quilby::test
