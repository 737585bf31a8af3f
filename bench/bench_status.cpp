// build_status for a folder with 10 accounts, against the bare system calls it needs: the
// account folder listing, a stat of each saved file and the read of the addon's toc file.
//
//   bench_status [iterations per sample] [samples]      (defaults 2000, 15)
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_common.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"
#include "sync/status.h"

namespace {

// What build_status cannot do without, written as plainly as possible.
std::size_t bare_calls(const std::string& folder) {
    // Sums file sizes and bytes read, so the work has a result the caller uses.
    std::size_t seen = 0;
    const std::string accounts = folder + "/WTF/Account";
    DIR* dir = opendir(accounts.c_str());
    if (!dir) return 0;
    while (const dirent* e = readdir(dir)) {
        // Skips only "." and "..". For any other entry, a stat that fails is simply not counted.
        if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
        const std::string path = accounts + "/" + e->d_name + "/SavedVariables/QuilbyLedger.lua";
        struct stat st {};
        // Only the saved file's size is looked at; its contents are not read.
        if (stat(path.c_str(), &st) == 0) seen += static_cast<std::size_t>(st.st_size);
    }
    closedir(dir);
    const std::string toc = folder + "/Interface/AddOns/QuilbyLedger/QuilbyLedger.toc";
    const int fd = open(toc.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buffer[16384];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) seen += static_cast<std::size_t>(n);
        close(fd);
    }
    return seen;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quilby;
    const int iterations = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int samples = argc > 2 ? std::atoi(argv[2]) : 15;

    test::TempDir dir;
    const std::string folder = (dir / "_forever_").string();
    // Ten accounts whose files are 1000 to 1009 bytes long, so bare_calls always has something to
    // add.
    for (int i = 0; i < 10; ++i) {
        test::write_file(
            dir / "_forever_/WTF/Account" / ("ACCOUNT" + std::to_string(i)) / "SavedVariables/QuilbyLedger.lua",
            std::string(1000 + i, 'x'));
    }
    test::write_file(
        dir / "_forever_/Interface/AddOns/QuilbyLedger/QuilbyLedger.toc",
        "## Interface: 11507\n## Title: quilby Ledger\n## Version: 1.4.2\n## SavedVariables: QuilbyLedgerDB\n"
        "core.lua\nui.lua\n");

    AppState initial;
    initial.settings.folder = folder;
    initial.upload_key = "qbk_bench";
    AppStateCell cell(std::move(initial));
    test::FakeApp app;

    // A check made once before timing: build_status must find the ten files and the version
    // written in the toc file above, or the timings would mean nothing.
    const Status check = build_status(app, cell);
    if (check.files.size() != 10 || check.addon_version != "1.4.2") {
        std::fprintf(stderr, "unexpected status: %zu files\n", check.files.size());
        return 1;
    }
    std::size_t sink = 0;
    std::vector<double> ours, bare;
    // Each sample is the mean time of one call over `iterations` calls. The report compares the
    // medians of the samples, with a goal ratio of 3.
    for (int s = 0; s < samples; ++s) {
        ours.push_back(bench::seconds_of([&] {
                           for (int i = 0; i < iterations; ++i) sink += build_status(app, cell).files.size();
                       }) /
                       iterations);
        bare.push_back(bench::seconds_of([&] {
                           for (int i = 0; i < iterations; ++i) sink += bare_calls(folder);
                       }) /
                       iterations);
    }
    bench::report("build_status, 10 accounts, vs the bare listing, stats and toc read", bench::median(ours),
                  bench::median(bare), 3.0);
    // Returning a value that depends on sink keeps both loops' results in use.
    return sink == 0 ? 1 : 0;
}
