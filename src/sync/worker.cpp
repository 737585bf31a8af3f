#include "sync/worker.h"

#include <optional>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/file_bytes.h"
#include "core/text.h"
#include "site/client.h"
#include "sync/status.h"
#include "sync/sync_app.h"
#include "sync/upload.h"
#include "wow/saved_files.h"

namespace quilby {
namespace {

std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// Over ten times the longest text this program writes there (15,000 price entries of at most 99
// bytes); a longer file is none of ours and is left alone.
constexpr std::size_t kSyncAppLimit = 16 * 1024 * 1024;

// SyncApp.lua as text; a missing, unreadable, overlong or non-UTF-8 file gives nothing.
std::optional<std::string> read_sync_app(const std::string& path) {
    auto bytes = read_file_bytes(path, kSyncAppLimit);
    if (!bytes || bytes->size() > kSyncAppLimit || !text::is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

void marker_duty(const std::string& folder, bool linked, std::optional<std::uint64_t> last_sync, std::uint64_t now) {
    const std::string path = wow::sync_app_file(folder);
    auto text = read_sync_app(path);
    if (!text) return;
    if (!linked) {
        if (unlinked_needs_rewrite(*text)) (void)overwrite_file(path, kUnlinkedText);
    } else if (marker_needs_rewrite(now, last_sync, *text)) {
        (void)overwrite_file(path, marker_text(now, last_sync, *text));
    }
}

// Every failure ends the duty silently; the next fetch waits for its due time.
void write_prices(const std::string& folder, const std::string& key) {
    site::Request request;
    request.method = "GET";
    request.url = site::site_base_url() + "/api/v1/sync/prices";
    request.headers = {{"Authorization", "Bearer " + key}};
    auto answer = site::site_agent().send(request);
    if (!answer) return;
    auto prices = site::read_answer(*answer, prices_record());
    if (!prices) return;

    const std::string path = wow::sync_app_file(folder);
    auto text = read_sync_app(path);
    // The table goes only into a file that already says the app is set up.
    if (!text || !wow::number_after(*text, "seen =")) return;
    const std::string updated = price_table_text(*text, prices->at, prices->house, prices->prices);
    if (updated != *text) (void)overwrite_file(path, updated);
}

}  // namespace

void worker_pass(AppHandle& app, const Shared& shared, const WorkerClock& clock) {
    clock.sleep(kWorkerPause);

    std::optional<std::string> folder;
    bool linked = false;
    std::optional<std::uint64_t> last_sync;
    {
        auto state = shared.app_state->lock();
        folder = state->settings.folder;
        linked = state->upload_key.has_value();
        last_sync = state->settings.last_sync;
    }
    if (folder) marker_duty(*folder, linked, last_sync, clock.now());

    std::optional<std::string> key;
    {
        auto state = shared.app_state->lock();
        const std::uint64_t now = clock.now();
        if (state->upload_key && !state->linking && since(now, state->last_prices) >= kPricesEvery) {
            // Used up even without a folder: the next attempt comes a full interval later.
            state->last_prices = now;
            key = state->upload_key;
        }
    }
    if (key && folder) write_prices(*folder, *key);

    {
        auto state = shared.app_state->lock();
        const std::uint64_t now = clock.now();
        if (!state->upload_key || !state->settings.folder || state->linking || now < state->retry_after) {
            return;
        }
        const std::string schedule = effective_schedule(state->settings);
        if (schedule == "manual") return;
        if (auto minutes = schedule_minutes(schedule)) {
            if (since(now, state->last_run) < *minutes * 60) return;
        }
        state->last_run = now;
    }
    upload_saved_files(app, shared, false, true, clock.now);
}

void background_worker(AppHandle& app, Shared shared) {
    const WorkerClock clock{[](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); }, unix_now};
    for (;;) {
        // A pass that fails in an unforeseen way must not end the worker for good.
        try {
            worker_pass(app, shared, clock);
        } catch (...) {
        }
    }
}

}  // namespace quilby
