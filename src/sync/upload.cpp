/*
 * Runs one upload pass over the stored folder's saved files. Under the upload lock, it copies the
 * folder, the key and the uploaded-fingerprint map from the state, then releases the state lock
 * while it sends each changed, settled file to the site. The results collect in a RunOutcome and
 * are applied under a single state lock: new fingerprints, an unlink after a 401, or last_sync,
 * message, error and retry time, then the settings are saved. Afterwards it may show a desktop
 * notification, show the main window after an unlink, and always emits the status event.
 */
#include "sync/upload.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/file_bytes.h"
#include "core/json_read.h"
#include "platform/app_windows.h"
#include "site/client.h"
#include "site/key_store.h"
#include "sync/status.h"
#include "wow/saved_files.h"

namespace quilby {
namespace {

constexpr std::string_view kRemovedMessage =
    "This computer was removed from your quilby account. Link it again to keep uploading.";
constexpr std::string_view kNoSavedFileMessage =
    "No saved file found yet. Log out of the game or type /reload, then try again.";

// Static field records that map the site's JSON keys to struct members; they are built once and
// shared.
const json::Record<LootSummary>& loot_summary_record() {
    using json::Presence;
    static const json::Record<LootSummary> record{
        "LootSummary",
        {
            json::field("on", Presence::Defaulted, &LootSummary::on, json::as_bool),
            json::field("sources", Presence::Defaulted, &LootSummary::sources, json::as_u64),
        }};
    return record;
}

const json::Record<UploadResult>& upload_result_record() {
    using json::Presence;
    static const json::Record<UploadResult> record{
        "UploadResult",
        {
            json::field("new", Presence::Defaulted, &UploadResult::new_records, json::as_u64),
            json::field("total", Presence::Defaulted, &UploadResult::total, json::as_u64),
            json::field("addon_version", Presence::Defaulted, &UploadResult::addon_version, json::as_string),
            json::nested("loot", Presence::Defaulted, &UploadResult::loot, loot_summary_record()),
        }};
    return record;
}

// 1 gives "1 new record" and 2 gives "2 new records".
std::string records_noun(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " new record" : " new records"); }

// What one run gathers while it sends, before anything is applied to the state.
struct RunOutcome {
    // Applied to settings.uploaded after the run, so the same file with the same fingerprint is
    // skipped next time.
    std::vector<std::pair<std::string, std::string>> recorded;  // path, fingerprint
    std::uint64_t accepted = 0;
    std::uint64_t new_records = 0;
    // Each failure overwrites the one before, so only the last is reported.
    std::optional<std::string> failure;
    bool removed = false;  // 401: the site no longer knows this computer
};

// Sends one file; records the outcome. False when the run must stop.
bool send_file(const wow::SavedFile& file, const std::string& fingerprint, const std::string& key, RunOutcome& out) {
    // Only as much as tells that a file is too large to send.
    auto bytes = read_file_bytes(file.path, kMaxUploadBytes);
    if (!bytes) {
        // A read failure is recorded, and the run goes on with the next file.
        out.failure = "Could not read the saved file: " + bytes.error();
        return true;
    }
    std::string failure;
    // A file larger than the limit is not sent and gets a failure message.
    if (bytes->size() > kMaxUploadBytes) {
        failure = "The saved file is too large to upload.";
    } else {
        site::Request request;
        request.method = "POST";
        request.url = site::site_base_url() + "/api/v1/ledger/upload";
        request.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "text/plain"}};
        request.body = std::move(*bytes);
        auto answer = site::site_agent().send(request);
        if (answer) {
            auto result = site::read_answer(*answer, upload_result_record());
            if (result) {
                out.recorded.emplace_back(file.path, fingerprint);
                out.accepted += 1;
                out.new_records += result->new_records;
                return true;
            }
            failure = site::unreadable_answer_message();
        } else if (!answer.error().no_answer() && answer.error().status() == 401) {
            out.removed = true;
            return false;
        } else {
            failure = site::request_error_message(answer.error());
        }
    }
    // The site keeps such a file without records; sending it again would change nothing.
    if (failure.find("nothing recorded") != std::string::npos) {
        out.recorded.emplace_back(file.path, fingerprint);
    }
    out.failure = std::move(failure);
    // Other failures do not stop the run; the remaining files are still tried.
    return true;
}

}  // namespace

std::expected<UploadResult, std::string> read_upload_result(std::string_view text) {
    return json::read(text, upload_result_record());
}

void upload_saved_files(AppHandle& app, const Shared& shared, bool forced, bool notify) {
    // unix_now is the default clock.
    upload_saved_files(app, shared, forced, notify, unix_now);
}

void upload_saved_files(AppHandle& app, const Shared& shared, bool forced, bool notify,
                        const std::function<std::uint64_t()>& now) {
    // Only one run at a time. The lock is held through every network send, so a second caller
    // waits for the whole run to finish.
    std::lock_guard run(*shared.upload_lock);

    std::optional<std::string> folder;
    std::optional<std::string> key;
    std::map<std::string, std::string> uploaded;
    {
        // A short lock to copy what the run needs, so the state is not locked during network
        // sends.
        auto state = shared.app_state->lock();
        folder = state->settings.folder;
        key = state->upload_key;
        uploaded = state->settings.uploaded;
    }
    // Nothing is done without both a folder and a key.
    if (!folder || !key) return;

    RunOutcome out;
    for (const wow::SavedFile& file : wow::list_saved_files(*folder)) {
        const std::string fingerprint = wow::fingerprint(file);
        if (!forced) {
            auto it = uploaded.find(file.path);
            // An unforced run skips files whose fingerprint matches the last accepted upload; a
            // forced run sends them again.
            if (it != uploaded.end() && it->second == fingerprint) continue;
        }
        // The clock is read for each file, so a long run judges every file by the current time.
        const std::uint64_t t = now();
        // Only files the game finished writing: at least 4 seconds old, none from the future.
        if (t < file.modified || t - file.modified < 4) continue;
        if (!send_file(file, fingerprint, *key, out)) break;
    }

    bool unlinked = false;
    {
        auto state = shared.app_state->lock();
        // Fingerprints are recorded in every case, even when the run ends with an unlink or a
        // failure.
        for (auto& [path, fingerprint] : out.recorded) state->settings.uploaded[path] = fingerprint;
        if (out.removed) {
            // The site refused the key this run sent. A key linked (or an unlink made) while the
            // run was sending is not concerned: nothing is removed and nothing is said.
            if (state->upload_key == key) {
                state->upload_key.reset();
                state->settings.account_name.reset();
                // The stored key entry is removed as well; a failed removal is ignored.
                if (auto entry = site::upload_key_entry()) (void)entry->remove();
                state->error = std::string(kRemovedMessage);
                unlinked = true;
            }
        } else if (out.accepted > 0) {
            // Any accepted file counts as a sync. Setting last_prices to zero makes the worker
            // fetch prices on its next pass, and the error is cleared even if another file failed.
            state->settings.last_sync = now();
            state->last_prices = 0;
            state->settings.last_message = out.new_records > 0 ? records_noun(out.new_records) + " uploaded."
                                                               : "Up to date. Nothing new since the last upload.";
            state->error.reset();
        } else if (out.failure) {
            state->error = *out.failure;
            // The scheduled run waits 300 seconds after a failure: with now at 1000, retry_after
            // is 1300.
            state->retry_after = now() + 300;
        } else if (forced) {
            // A forced run that neither sent nor failed on any file found no saved file old enough
            // to send.
            state->settings.last_message = std::string(kNoSavedFileMessage);
        }
        // Settings are saved while the lock is still held, so the saved file matches the state
        // just changed.
        save_settings(*state);
    }

    // Files that were accepted but added no records do not trigger a notification.
    if (notify && out.new_records > 0) {
        (void)app.notify("quilby Sync", records_noun(out.new_records) + " sent to your ledger.");
    }
    if (unlinked) show_main_window(app);
    emit_status(app, *shared.app_state);
}

// The sync_now command always sends and never notifies. The tray item also sends every file, and
// it notifies when new records arrive.
void sync_now_job(AppHandle& app, const Shared& shared) { upload_saved_files(app, shared, true, false); }

void tray_sync_thread(AppHandle& app, const Shared& shared) { upload_saved_files(app, shared, true, true); }

}  // namespace quilby
