// The game search's reading of Wine registry files.
//
//   bench_wine_registry read [MB] [rounds]          (30, 7)
//     One read of a system.reg of MB megabytes for the game's two keys (at the end of the
//     file), beside a bare line count of the same bytes (the floor). Both read the file.
//   bench_wine_registry search [MB]                  (60; 0 gives a small file)
//     One find_game_folders in a home whose ~/.wine has a system.reg of MB megabytes, as a
//     first start meets it. Prints the process's CPU time; run it under /usr/bin/time -v
//     for its peak memory, and compare with MB = 0.
//   bench_wine_registry steam [prefixes] [MB] [rounds]   (100, 2, 5)
//     find_game_folders in a home with that many Proton prefixes of native Steam (reached
//     also through the link ~/.steam/steam), each with a system.reg of MB megabytes; the
//     game is in the last one.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench_common.h"
#include "core/file_bytes.h"
#include "support/temp_dir.h"
#include "wow/discovery.h"
#include "wow/wine_registry.h"

namespace {

namespace fs = std::filesystem;
using namespace quilby;

constexpr std::size_t kBound = 512 * 1024 * 1024;
constexpr std::string_view kWow64Key = "SOFTWARE\\WOW6432Node\\Blizzard Entertainment\\World of Warcraft";
constexpr std::string_view kKey = "SOFTWARE\\Blizzard Entertainment\\World of Warcraft";

// A long-used prefix's system.reg: class keys with strings, numbers, non-ASCII text and hex
// blobs continued over several lines, and the game's keys at the very end. Written a key at a
// time, so that making it takes no memory of its size.
void write_system_reg(const fs::path& path, std::size_t bytes) {
    fs::create_directories(path.parent_path());
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) std::abort();
    std::size_t written = 0;
    const auto put = [&](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), file);
        written += text.size();
    };
    put("WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win64\n\n");
    char line[400];
    for (unsigned i = 0; written < bytes; ++i) {
        const int n = std::snprintf(
            line, sizeof line,
            "[Software\\\\Classes\\\\CLSID\\\\{%08X-0000-0000-C000-000000000046}\\\\InprocServer32] 1797240156\n"
            "#time=1dd8baca806c90c\n"
            "@=\"C:\\\\windows\\\\system32\\\\ole32.dll\"\n\"ThreadingModel\"=\"Both\"\n"
            "\"Count\"=dword:%08x\n\"Name\"=\"W\\xf6rld \\\"%u\\\" \xe2\x9c\x93\"\n",
            i, i, i);
        put(std::string_view(line, static_cast<std::size_t>(n)));
        put("\"Data\"=hex:00,11,22,33,44,55,66,77,88,99,aa,bb,cc,dd,ee,ff,00,11,22,33,44,55,66,\\\n"
            "  77,88,99,aa,bb,cc,dd,ee,ff,00,11,22,33,44,55,66,77,88,99,aa,bb,cc,dd,ee,ff,00,\\\n"
            "  11,22,33,44,55,66,77,88\n\n");
    }
    put("[Software\\\\Wow6432Node\\\\Blizzard Entertainment\\\\World of Warcraft] 1797240156\n"
        "\"InstallPath\"=\"C:\\\\Program Files (x86)\\\\World of Warcraft\\\\\"\n\n"
        "[Software\\\\Blizzard Entertainment\\\\World of Warcraft] 1797240156\n"
        "\"InstallPath\"=\"C:\\\\Program Files\\\\World of Warcraft\\\\\"\n");
    if (std::fclose(file) != 0) std::abort();
}

// A prefix as Wine leaves it, with the game installed where its registry says.
void make_prefix(const fs::path& prefix, std::size_t reg_bytes, bool game) {
    fs::create_directories(prefix / "drive_c");
    fs::create_directories(prefix / "dosdevices");
    fs::create_directory_symlink("../drive_c", prefix / "dosdevices/c:");
    fs::create_directory_symlink("/", prefix / "dosdevices/z:");
    write_system_reg(prefix / "system.reg", reg_bytes);
    test::write_file(prefix / "user.reg",
                     "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n");
    if (game) fs::create_directories(prefix / "drive_c/Program Files (x86)/World of Warcraft/_forever_/WTF");
}

void set_home(const fs::path& home) {
    setenv("HOME", home.c_str(), 1);
    unsetenv("WINEPREFIX");
    unsetenv("XDG_DATA_HOME");
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The floor: the line feeds of the bytes, found as fast as the C library can.
std::size_t line_count(std::string_view bytes) {
    std::size_t lines = 0;
    const char* const end = bytes.data() + bytes.size();
    for (const char* p = bytes.data(); (p = static_cast<const char*>(std::memchr(p, '\n', end - p))); ++p) ++lines;
    return lines;
}

int read_mode(std::size_t megabytes, int rounds) {
    test::TempDir dir;
    const fs::path file = dir / "system.reg";
    write_system_reg(file, megabytes << 20);
    std::printf("system.reg of %ju bytes\n", static_cast<std::uintmax_t>(fs::file_size(file)));

    std::vector<double> ours, floor;
    std::size_t found = 0, lines = 0;
    const wow::RegistryQuery queries[] = {{kWow64Key, "InstallPath"}, {kKey, "InstallPath"}};
    for (int round = 0; round < rounds; ++round) {
        ours.push_back(bench::seconds_of([&] {
            const auto bytes = read_whole_file(file, kBound);
            if (!bytes) return;
            const auto values = wow::read_registry_values(*bytes, queries);
            found = static_cast<std::size_t>(std::ranges::count_if(values, [](const auto& v) { return !!v; }));
        }));
        floor.push_back(bench::seconds_of([&] {
            const auto bytes = read_whole_file(file, kBound);
            if (bytes) lines = line_count(*bytes);
        }));
    }
    std::printf("values found: %zu of 2; lines: %zu\n", found, lines);
    bench::report("read of the game's keys (read_whole_file + one pass) against read_whole_file + line count",
                  bench::median(ours), bench::median(floor), 1.5);
    return found == 2 ? 0 : 1;
}

int search_mode(std::size_t megabytes) {
    test::TempDir home;
    make_prefix(home / ".wine", megabytes << 20, true);
    set_home(home.path());
    const double start = cpu_seconds();
    const auto folders = wow::find_game_folders();
    const double cpu = cpu_seconds() - start;
    std::printf("system.reg of %ju bytes: find_game_folders took %.3f s of CPU, found %zu folder(s)%s%s\n",
                static_cast<std::uintmax_t>(fs::file_size(home / ".wine/system.reg")), cpu, folders.size(),
                folders.empty() ? "" : ", the first: ", folders.empty() ? "" : folders[0].path.c_str());
    return folders.empty() ? 1 : 0;
}

int steam_mode(int prefixes, std::size_t megabytes, int rounds) {
    test::TempDir home;
    const fs::path steam = home / ".local/share/Steam";
    for (int i = 0; i < prefixes; ++i) {
        make_prefix(steam / "steamapps/compatdata" / std::to_string(100000 + i) / "pfx", megabytes << 20,
                    i == prefixes - 1);
    }
    fs::create_directories(home / ".steam");
    fs::create_directory_symlink(steam, home / ".steam/steam");
    set_home(home.path());

    std::vector<double> times;
    std::size_t found = 0;
    for (int round = 0; round < rounds; ++round) {
        times.push_back(bench::seconds_of([&] { found = wow::find_game_folders().size(); }));
    }
    std::printf(
        "%d Proton prefixes with a system.reg of %zu MB each: find_game_folders %.3f s (median of %d), "
        "%zu folder(s) found (goal: well under 1 s)\n",
        prefixes, megabytes, bench::median(times), rounds, found);
    return found == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "read";
    const auto number = [&](int index, long fallback) { return argc > index ? std::atol(argv[index]) : fallback; };
    if (mode == "read") return read_mode(static_cast<std::size_t>(number(2, 30)), static_cast<int>(number(3, 7)));
    if (mode == "search") return search_mode(static_cast<std::size_t>(number(2, 60)));
    if (mode == "steam") {
        return steam_mode(static_cast<int>(number(2, 100)), static_cast<std::size_t>(number(3, 2)),
                          static_cast<int>(number(4, 5)));
    }
    std::fprintf(stderr,
                 "usage: bench_wine_registry read [MB] [rounds] | search [MB] | steam [prefixes] [MB] [rounds]\n");
    return 2;
}
