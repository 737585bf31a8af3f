// The slow commands under load, through dispatch_command as the pages call them, against the
// fake site on loopback.
//
//   bench_slow_commands [upload_delay_ms] [burst] [version_delay_ms]    (default 8000 200 200)
//
// 1. Five sync_now calls while the site takes upload_delay_ms to answer each upload, then
//    install_addon: the time from its call until the site sees its download, and until it is
//    answered. Goal: well under 3 s.
// 2. A burst of `burst` latest_addon calls while the site takes version_delay_ms to answer each:
//    the number of threads that answered them, the process's peak thread count over its count
//    before the burst, and how many calls were answered other than once. Goal: at most
//    kTaskWorkerCap threads, every call answered once.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "shell/commands.h"
#include "shell/task_pool.h"
#include "support/fake_app.h"
#include "support/fake_site.h"
#include "support/game_files.h"
#include "support/temp_dir.h"
#include "support/zip_archive.h"

namespace {

using quilby::bench::Clock;

// Remembers every answer and the thread that gave it.
class CountingReply : public quilby::Reply {
public:
    // Both a resolve and a reject count as an answer. The payload is ignored, because the bench
    // only looks at when, by which thread and how often a call is answered.
    void resolve(std::string) override { answered(); }
    void reject(std::string) override { answered(); }

    // Every accessor takes the mutex, since answers arrive on threads other than the one reading
    // them.
    int answers() {
        std::lock_guard lock(mutex_);
        return answers_;
    }
    std::thread::id thread() {
        std::lock_guard lock(mutex_);
        return thread_;
    }
    Clock::time_point when() {
        std::lock_guard lock(mutex_);
        return when_;
    }
    // Returns true as soon as one answer is in, or false after the timeout. The predicate also
    // covers an answer that came before the wait began.
    bool wait(std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, timeout, [&] { return answers_ > 0; });
    }

private:
    void answered() {
        {
            std::lock_guard lock(mutex_);
            // Only the first answer's thread and time are kept. Later answers only raise the
            // count, which main uses to spot a call answered more than once.
            if (++answers_ == 1) {
                thread_ = std::this_thread::get_id();
                when_ = Clock::now();
            }
        }
        // Waiters are notified after the lock is released, so a woken waiter can take the mutex at
        // once.
        done_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable done_;
    int answers_ = 0;
    std::thread::id thread_;
    Clock::time_point when_;
};

// Counts the entries of /proc/self/task, one per thread of this process, skipping names that start
// with '.'. It gives 0 if the directory cannot be opened.
std::size_t process_threads() {
    std::size_t n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

// Seconds from a to b; negative if b comes before a.
double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quilby;
    // std::atoi gives 0 for an argument that is not a number.
    const int upload_delay_ms = argc > 1 ? std::atoi(argv[1]) : 8000;
    const int burst = argc > 2 ? std::atoi(argv[2]) : 200;
    const int version_delay_ms = argc > 3 ? std::atoi(argv[3]) : 200;

    test::TempDir dir;
    test::FakeSite site;
    setenv("QUILBY_SITE", site.base_url().c_str(), 1);
    // Every upload is answered only after upload_delay_ms, so the syncs stay busy while
    // install_addon is called.
    site.on(
        "POST", "/api/v1/ledger/upload",
        test::FakeResponse{.status = 200, .body = R"({"new":1})", .delay = std::chrono::milliseconds(upload_delay_ms)});
    std::mutex download_mutex;
    std::optional<Clock::time_point> download_seen;
    const std::string zip = test::make_zip({{.name = "QuilbyLedger/QuilbyLedger.toc", .data = "## Version: 2.0.1\n"}});
    // Keeps only the first download's time. It is guarded by download_mutex because main reads it
    // after the install is answered.
    site.handle("GET", "/static/downloads/QuilbyLedger.zip", [&](const test::SiteRequest&) {
        std::lock_guard lock(download_mutex);
        if (!download_seen) download_seen = Clock::now();
        return test::FakeResponse{.status = 200, .body = zip};
    });
    site.on("GET", "/static/downloads/version.txt",
            test::FakeResponse{.status = 200, .body = "2.0.1", .delay = std::chrono::milliseconds(version_delay_ms)});

    const auto folder = dir / "_forever_";
    // One saved file, so each sync_now has a file to upload.
    test::write_saved_file(folder, "ACC", "QuilbyLedgerDB = {}", 1'000'000);
    AppState initial;
    initial.settings.folder = folder.string();
    initial.settings_path = dir / "config/settings.json";
    initial.upload_key = "qbk_bench";
    const Shared shared = Shared::make(std::move(initial));
    test::FakeApp app;
    // Dispatches one command from the page "main" with empty JSON arguments. It aborts if
    // dispatch_command returns false, since no reply would ever arrive to measure.
    const auto call = [&](const char* name) {
        auto reply = std::make_shared<CountingReply>();
        if (!dispatch_command(app, shared, Invocation{name, "{}", "main"}, reply)) std::abort();
        return reply;
    };

    // 1. Five syncs waiting on a slow upload, then an install.
    std::vector<std::shared_ptr<CountingReply>> syncs;
    for (int i = 0; i < 5; ++i) syncs.push_back(call("sync_now"));
    // Waits until an upload has reached the site, so the install is issued while a slow upload is
    // in flight.
    if (!site.wait_for_requests(1)) {
        std::fprintf(stderr, "no upload reached the site\n");
        return 1;
    }
    const Clock::time_point install_called = Clock::now();
    const auto install = call("install_addon");
    // The limit allows for six slow uploads plus 10 s: with 8000 ms, 10 + 6*8000/1000 = 58 s.
    const auto limit = std::chrono::seconds(10 + 6 * upload_delay_ms / 1000);
    if (!install->wait(limit)) {
        std::fprintf(stderr, "install_addon was not answered\n");
        return 1;
    }
    std::optional<Clock::time_point> download_at;
    {
        // Copied under the lock because the site's handler writes it.
        std::lock_guard lock(download_mutex);
        download_at = download_seen;
    }
    int syncs_done_before = 0;
    // Counts syncs already answered at the moment install_addon's answer has been seen.
    for (const auto& s : syncs) syncs_done_before += s->answers() > 0;
    // The result of each wait is not checked; the answer counts read next show which syncs
    // finished.
    for (const auto& s : syncs) s->wait(limit);
    const Clock::time_point syncs_done = Clock::now();
    int syncs_once = 0;
    for (const auto& s : syncs) syncs_once += s->answers() == 1;

    std::printf("five sync_now on an upload that takes %d ms, then install_addon\n", upload_delay_ms);
    std::printf("  download seen by the site  %.3f s after the call (goal: well under 3 s)\n",
                download_at ? seconds_between(install_called, *download_at) : -1.0);
    std::printf("  install_addon answered     %.3f s after the call\n",
                seconds_between(install_called, install->when()));
    std::printf("  syncs answered before it   %d of 5\n", syncs_done_before);
    std::printf("  all syncs answered         %.3f s after the install's call, %d of 5 exactly once\n",
                seconds_between(install_called, syncs_done), syncs_once);

    // 2. A burst of slow version checks.
    const std::size_t threads_before = process_threads();
    std::atomic<bool> sampling{true};
    std::atomic<std::size_t> peak{threads_before};
    // Polls every 5 ms, so a thread that starts and ends between two polls is not seen.
    std::thread sampler([&] {
        while (sampling) {
            const std::size_t n = process_threads();
            std::size_t seen = peak;
            // Raises peak only when n is larger. On failure, compare_exchange_weak reloads seen,
            // and the loop ends once peak is at least n.
            while (n > seen && !peak.compare_exchange_weak(seen, n)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const Clock::time_point burst_start = Clock::now();
    std::vector<std::shared_ptr<CountingReply>> checks;
    for (int i = 0; i < burst; ++i) checks.push_back(call("latest_addon"));
    const double queued = seconds_between(burst_start, Clock::now());
    // For example, 30 + 200*200/1000 = 70 s. Each reply gets the full limit in turn.
    const auto burst_limit = std::chrono::seconds(30 + burst * version_delay_ms / 1000);
    for (const auto& c : checks) c->wait(burst_limit);
    const double burst_seconds = seconds_between(burst_start, Clock::now());
    sampling = false;
    sampler.join();
    // A reply that never came reports a default thread id, which adds one more entry to the set.
    std::set<std::thread::id> answering;
    int not_once = 0;
    for (const auto& c : checks) {
        not_once += c->answers() != 1;
        answering.insert(c->thread());
    }
    // The max keeps the subtraction from wrapping: before 10 and peak 14 give 14-10-1 = 3 extra
    // threads; a peak of 10 gives max(10,11)-11 = 0.
    const std::size_t peak_extra =
        std::max<std::size_t>(peak, threads_before + 1) - threads_before - 1;  // less the sampler

    std::printf("burst of %d latest_addon on a version check that takes %d ms\n", burst, version_delay_ms);
    std::printf("  all queued in              %.3f s\n", queued);
    std::printf("  all answered in            %.3f s\n", burst_seconds);
    std::printf("  answered by                %zu threads (cap %zu)\n", answering.size(), kTaskWorkerCap);
    std::printf("  process threads            %zu before, peak %zu more\n", threads_before, peak_extra);
    std::printf("  answered other than once   %d\n", not_once);
    // The goal needs all of these: a download seen under 3 s after the call, all five syncs
    // answered exactly once, the burst answered by at most kTaskWorkerCap threads, and every check
    // answered once.
    const bool met = download_at && seconds_between(install_called, *download_at) < 3.0 && syncs_once == 5 &&
                     answering.size() <= kTaskWorkerCap && not_once == 0;
    std::printf("goals: %s\n", met ? "met" : "NOT met");
    return met ? 0 : 1;
}
