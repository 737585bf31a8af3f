// One upload run of a 6,000,000-byte saved file to the fake site on loopback, against
// `curl --data-binary @file` posting the same file to the same server, side by side.
//
//   bench_upload [rounds]      (default 15)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_common.h"
#include "support/fake_app.h"
#include "support/fake_site.h"
#include "support/game_files.h"
#include "support/temp_dir.h"
#include "sync/upload.h"

// Passed to posix_spawnp so that curl gets this process's environment.
extern char** environ;

namespace {

// Runs curl; gives its own measure of the transfer (time_total, seconds), or a negative value.
double run_curl(const std::string& url, const std::string& file) {
    // The leading "@" makes curl read the request body from the file.
    const std::string data = "@" + file;
    // -f makes curl exit non-zero on an HTTP error status. -o /dev/null throws away the response
    // body. -w prints only time_total, which is the single thing read from the pipe.
    const char* argv[] = {"curl",
                          "-s",
                          "-f",
                          "-o",
                          "/dev/null",
                          "-w",
                          "%{time_total}",
                          "-X",
                          "POST",
                          "-H",
                          "Content-Type: text/plain",
                          "-H",
                          "Authorization: Bearer qbk_bench",
                          "--data-binary",
                          data.c_str(),
                          url.c_str(),
                          nullptr};
    int out[2];
    if (pipe(out) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // curl's stdout becomes the pipe's write end; the child closes its copy of the read end.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so that read sees end of file once curl exits. While any
    // write end stays open, the read would never end.
    close(out[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    // The spawn's failure is checked only after both pipe ends are closed, so neither descriptor
    // is left open. With no writer, the read above ended at once.
    if (spawned != 0) return -1;
    int status = 0;
    // Gives -1 when waiting fails, when curl dies from a signal, or when it exits non-zero, for
    // example on an HTTP error under -f.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    // The text is curl's time_total, such as "0.012345", read as 0.012345 s.
    return std::atof(text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quilby;
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;

    test::TempDir dir;
    test::FakeSite site;
    site.on("POST", "/api/v1/ledger/upload", test::FakeResponse::json(R"({"new":1})"));
    setenv("QUILBY_SITE", site.base_url().c_str(), 1);

    // Repeats the 20-character line "QuilbyLedgerDB = {}\n" until the buffer holds kMaxUploadBytes
    // bytes. The index i % 20 never reaches the literal's closing NUL.
    std::string bytes(kMaxUploadBytes, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = "QuilbyLedgerDB = {}\n"[i % 20];
    // The path it returns is the file that curl posts.
    const std::string saved = test::write_saved_file(dir / "_forever_", "ACC", bytes, 1'600'000'000);

    AppState initial;
    initial.settings.folder = (dir / "_forever_").string();
    initial.settings_path = dir / "config/settings.json";
    initial.upload_key = "qbk_bench";
    const Shared shared = Shared::make(std::move(initial));
    test::FakeApp app;

    const std::string url = site.base_url() + "/api/v1/ledger/upload";
    // Warm up both paths (page cache, first connection).
    upload_saved_files(app, shared, true, false);
    // A failing curl here stops the bench before any timing.
    if (run_curl(url, saved) < 0) {
        std::fprintf(stderr, "curl failed\n");
        return 1;
    }
    std::vector<double> ours, theirs, transfer;
    for (int i = 0; i < rounds; ++i) {
        // Both paths are timed on the wall clock and alternate within each round, so drift over
        // the run touches both alike.
        ours.push_back(bench::seconds_of([&] { upload_saved_files(app, shared, true, false); }));
        double own = -1;
        // This figure includes curl's start-up. own holds curl's own transfer time, kept
        // separately.
        theirs.push_back(bench::seconds_of([&] { own = run_curl(url, saved); }));
        if (own < 0) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        transfer.push_back(own);
    }
    const auto requests = site.requests_to("/api/v1/ledger/upload");
    // Every request to the upload path, ours and curl's, warm-ups included, must carry the full
    // body; a shortened upload could otherwise look fast.
    for (const auto& r : requests) {
        if (r.body.size() != kMaxUploadBytes) {
            std::fprintf(stderr, "a request arrived with %zu bytes\n", r.body.size());
            return 1;
        }
    }
    // An error left in the shared state means one of our upload runs failed.
    if (shared.app_state->lock()->error) {
        std::fprintf(stderr, "the upload failed\n");
        return 1;
    }
    // The goal is a ratio of at most 1.2 for both comparisons.
    bench::report("upload of a 6,000,000-byte saved file (one run) vs a curl --data-binary process",
                  bench::median(ours), bench::median(theirs), 1.2);
    // curl's start-up is part of the figure above; its own transfer time leaves it out.
    bench::report("the same run vs curl's own time_total (transfer only, start-up left out)", bench::median(ours),
                  bench::median(transfer), 1.2);
    return 0;
}
