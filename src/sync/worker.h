// The background worker: every 10 seconds it keeps the addon's marker current, fetches the
// price table when it is due and starts the scheduled uploads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/app_handle.h"
#include "sync/settings.h"

namespace quilby {

inline constexpr std::chrono::seconds kWorkerPause{10};
inline constexpr std::uint64_t kPricesEvery = 1'800;

// The worker's sense of time; the thread uses std::this_thread::sleep_for and unix_now.
struct WorkerClock {
    std::function<void(std::chrono::seconds)> sleep;
    std::function<std::uint64_t()> now;
};

// One pass: the pause, then the marker, prices and schedule duties in that order.
void worker_pass(AppHandle& app, const Shared& shared, const WorkerClock& clock);

// The thread body, for the life of the process.
[[noreturn]] void background_worker(AppHandle& app, Shared shared);

}  // namespace quilby
