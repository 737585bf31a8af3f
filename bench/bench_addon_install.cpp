// The addon install (download_and_install_addon) of a 931 kB archive from the fake site on
// loopback: a small directory, and `ends` end records that name one directory of `records`
// records whose local headers lie past the end.
//
//   bench_addon_install [rounds] [records] [ends]    (default 3 20000 500)
//
// Prints the job's outcome and the median CPU time of the thread that runs it, against the
// install of the small archive alone. Goal: well under a second.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_common.h"
#include "support/fake_site.h"
#include "support/temp_dir.h"
#include "support/zip_archive.h"
#include "wow/addon.h"

namespace {

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The median CPU time of one install of `zip`, and the outcome of the last.
double install_cpu(quilby::test::FakeSite& site, const std::string& zip, int rounds, std::string& outcome) {
    site.on("GET", "/static/downloads/QuilbyLedger.zip", quilby::test::FakeResponse{.status = 200, .body = zip});
    std::vector<double> samples;
    for (int i = 0; i < rounds; ++i) {
        quilby::test::TempDir game;
        const double start = thread_cpu_seconds();
        const auto result = quilby::wow::download_and_install_addon(game.path().string());
        samples.push_back(thread_cpu_seconds() - start);
        outcome = result ? "installed" : result.error();
    }
    return quilby::bench::median(samples);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const std::size_t records = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20'000;
    const std::size_t ends = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 500;
    quilby::test::FakeSite site;
    setenv("QUILBY_SITE", site.base_url().c_str(), 1);

    const std::string small = quilby::test::make_zip({{"QuilbyLedger/a.lua"}});
    const std::string many = quilby::test::with_end_records(small, records, ends);
    std::string small_outcome, many_outcome;
    const double small_cpu = install_cpu(site, small, rounds, small_outcome);
    const double many_cpu = install_cpu(site, many, rounds, many_outcome);
    std::printf("%zu bytes, %zu end records naming %zu records\n  outcome  %s\n  cpu      %.3f s (median of %d)\n",
                many.size(), ends, records, many_outcome.c_str(), many_cpu, rounds);
    std::printf("small archive alone (%zu bytes)\n  outcome  %s\n  cpu      %.3f s (median of %d)\n", small.size(),
                small_outcome.c_str(), small_cpu, rounds);
    std::printf("goal: well under 1 s: %s\n", many_cpu < 0.5 ? "met" : "NOT met");
    return 0;
}
