// The addon install (download_and_install_addon) of hostile archives from the fake site on
// loopback, each beside a sound archive of its size:
//   - 931 kB: a small directory, and `ends` end records that name one directory of `records`
//     records whose local headers lie past the end;
//   - 65,562 bytes: 3,278 end records, each claiming 65,535 entries of a directory at offset 0;
//   - 4.99 MB: 2,730 zip64 locator and end record pairs naming one zip64 end record that claims
//     106,946 entries;
//   - 412 kB: 1,700 end records, each claiming 65,535 entries, whose directory offset is the
//     signature of an empty directory's end record.
//
//   bench_addon_install [rounds] [records] [ends]    (default 3 20000 500)
//
// Prints each job's outcome and the median CPU time of the thread that runs it. Goal: each
// hostile archive within 0.3 s of the sound one.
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

// Prints the hostile archive's install beside the sound archive's; true when within 0.3 s.
bool compare(quilby::test::FakeSite& site, const char* what, const std::string& hostile, int rounds) {
    const std::string sound = quilby::test::archive_of_size(hostile.size());
    std::string hostile_outcome, sound_outcome;
    const double hostile_cpu = install_cpu(site, hostile, rounds, hostile_outcome);
    const double sound_cpu = install_cpu(site, sound, rounds, sound_outcome);
    const bool met = hostile_cpu - sound_cpu <= 0.3;
    std::printf(
        "%s (%zu bytes)\n  outcome  %s\n  cpu      %.3f s (median of %d)\n"
        "sound archive of that size\n  outcome  %s\n  cpu      %.3f s\n  goal: within 0.3 s: %s\n\n",
        what, hostile.size(), hostile_outcome.c_str(), hostile_cpu, rounds, sound_outcome.c_str(), sound_cpu,
        met ? "met" : "NOT met");
    return met;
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
    const std::string many_label = std::to_string(ends) + " end records naming " + std::to_string(records) + " records";
    bool met = compare(site, many_label.c_str(), many, rounds);
    met &= compare(site, "3,278 end records each claiming 65,535 entries",
                   quilby::test::end_records_claiming(3'278, 65'535), rounds);
    met &= compare(site, "2,730 zip64 end records naming one that claims 106,946 entries",
                   quilby::test::zip64_ends_claiming(2'730, 106'946, 106'946 * 46), rounds);
    met &= compare(site, "1,700 end records over hidden signatures each claiming 65,535 entries",
                   quilby::test::offsets_over_hidden_signatures(1'700, 65'535, false), rounds);
    std::printf("all goals %s\n", met ? "met" : "NOT met");
    return 0;
}
