#include "wow/addon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "site/client.h"
#include "support/fake_site.h"
#include "support/temp_dir.h"
#include "support/zip_archive.h"

namespace quilby::wow {
namespace {

namespace fs = std::filesystem;
using test::archive_of_size;
using test::end_record;
using test::Entry;
using test::FakeResponse;
using test::FakeSite;
using test::make_zip;

constexpr const char* kArchivePath = "/static/downloads/QuilbyLedger.zip";
constexpr const char* kVersionPath = "/static/downloads/version.txt";
// An end record and nothing else (libzip writes no file at all for an empty archive).
const std::string kEmptyZip = std::string("PK\x05\x06") + std::string(18, '\0');

// Replaces every occurrence (local header and central directory alike).
std::string patch(std::string zip, std::string_view from, std::string_view to) {
    for (std::size_t at = zip.find(from); at != std::string::npos; at = zip.find(from, at + to.size())) {
        zip.replace(at, from.size(), to);
    }
    return zip;
}

std::size_t little_endian_16(std::string_view bytes, std::size_t at) {
    return static_cast<unsigned char>(bytes[at]) |
           (static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8);
}

void set_little_endian(std::string& bytes, std::size_t at, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Every regular file below root, relative to it, with its content.
std::map<std::string, std::string> files_below(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) out[fs::relative(entry.path(), root).string()] = test::read_file(entry.path());
    }
    return out;
}

// The job's outcome as text, so that a failed check shows it.
std::string outcome(const std::expected<void, std::string>& result) { return result ? "(installed)" : result.error(); }

class AddonInstall : public ::testing::Test {
protected:
    void SetUp() override { setenv("QUILBY_SITE", site.base_url().c_str(), 1); }
    void TearDown() override { unsetenv("QUILBY_SITE"); }

    std::expected<void, std::string> install(std::string archive) {
        site.on("GET", kArchivePath, FakeResponse{.status = 200, .body = std::move(archive)});
        return download_and_install_addon(folder);
    }
    fs::path addon_folder() const { return fs::path(folder) / "Interface/AddOns/QuilbyLedger"; }

    FakeSite site;
    test::TempDir tmp;
    const std::string folder = (tmp / "game/_forever_").string();
};

TEST_F(AddonInstall, EntryNamesBelowTheAnchorOnly) {
    // The flavour folder does not exist yet: the first written entry makes it again.
    const std::vector<Entry> written = {
        {"QuilbyLedger/QuilbyLedger.toc"},
        {"QuilbyLedger/Core/Main.lua"},
        {"QuilbyLedger\\Libs\\Lib.lua"},
        {"QuilbyLedger-1.2/QuilbyLedger/Top.lua"},
        {"a/QuilbyLedger/b/QuilbyLedger/c.lua"},
        {"QuilbyLedger/./d//e.lua"},
        {"x/../QuilbyLedger/f.lua"},
    };
    const std::vector<Entry> skipped = {
        {"QuilbyLedger/"},
        {"QuilbyLedger/folder\\"},
        {"Top.lua"},
        {"quilbyledger/lower.lua"},
        {"Other/QuilbyLedger"},
        {"QuilbyLedger/../up.lua"},
        {"QuilbyLedger/a/../up2.lua"},
        {"QuilbyLedger/x:stream"},
        {"../QuilbyLedger/escape.lua"},
        {"x/../../QuilbyLedger/escape2.lua"},
        {"/QuilbyLedger/abs.lua"},
        {"\\QuilbyLedger\\abs2.lua"},
        {"C:QuilbyLedger/drive.lua"},
        {"c:/QuilbyLedger/drive2.lua"},
        {"QuilbyLedger/n#ul.lua"},  // "#" becomes a NUL below
    };
    std::vector<Entry> entries = written;
    entries.insert(entries.end(), skipped.begin(), skipped.end());
    const std::string zip = patch(make_zip(entries), "n#ul", std::string_view("n\0ul", 4));

    ASSERT_EQ(outcome(install(zip)), "(installed)");
    EXPECT_EQ(
        files_below(tmp.path()),
        (std::map<std::string, std::string>{
            {"game/_forever_/Interface/AddOns/QuilbyLedger/QuilbyLedger.toc", "data of QuilbyLedger/QuilbyLedger.toc"},
            {"game/_forever_/Interface/AddOns/QuilbyLedger/Core/Main.lua", "data of QuilbyLedger/Core/Main.lua"},
            {"game/_forever_/Interface/AddOns/QuilbyLedger/Libs/Lib.lua", "data of QuilbyLedger\\Libs\\Lib.lua"},
            {"game/_forever_/Interface/AddOns/QuilbyLedger/Top.lua", "data of QuilbyLedger-1.2/QuilbyLedger/Top.lua"},
            {"game/_forever_/Interface/AddOns/QuilbyLedger/b/QuilbyLedger/c.lua",
             "data of a/QuilbyLedger/b/QuilbyLedger/c.lua"},
            {"game/_forever_/Interface/AddOns/QuilbyLedger/d/e.lua", "data of QuilbyLedger/./d//e.lua"},
            {"game/_forever_/Interface/AddOns/QuilbyLedger/f.lua", "data of x/../QuilbyLedger/f.lua"},
        }));
    const auto requests = site.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, kArchivePath);
    EXPECT_EQ(requests[0].body, "");
}

TEST_F(AddonInstall, ReplacesItsFilesAndKeepsTheOthers) {
    test::write_file(addon_folder() / "QuilbyLedger.toc", "## Version: 1.0 and a much longer old text\n");
    test::write_file(addon_folder() / "SyncApp.lua", "QuilbySyncApp = 1\n");
    test::write_file(addon_folder() / "Old.lua", "old");

    ASSERT_EQ(outcome(install(make_zip({{"QuilbyLedger/QuilbyLedger.toc", "## Version: 1.1\n", ZIP_CM_STORE}}))),
              "(installed)");
    EXPECT_EQ(test::read_file(addon_folder() / "QuilbyLedger.toc"), "## Version: 1.1\n");
    EXPECT_EQ(test::read_file(addon_folder() / "SyncApp.lua"), "QuilbySyncApp = 1\n");
    EXPECT_EQ(test::read_file(addon_folder() / "Old.lua"), "old");
}

// What a shell command run in `folder` writes to its standard output (a pipe, so tools that
// write an archive there stream it); throws when it fails.
std::string command_output(const fs::path& folder, const std::string& command) {
    FILE* pipe = popen(("cd '" + folder.string() + "' && " + command).c_str(), "r");
    if (!pipe) throw std::runtime_error("popen");
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    if (pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
    return out;
}

TEST_F(AddonInstall, ArchivesAsToolsMakeThem) {
    test::TempDir source;
    std::string lua;
    for (int i = 0; i < 300; ++i) lua += "QuilbyLedgerDB.line" + std::to_string(i) + " = true\n";
    test::write_file(source / "QuilbyLedger/QuilbyLedger.toc", "## Version: 1.1\n");
    test::write_file(source / "QuilbyLedger/Core/Main.lua", lua);
    // Writers store a zip this small as it is: its end record, of an empty directory, lies in
    // the archive.
    test::write_file(source / "QuilbyLedger/Empty.zip", kEmptyZip);
    const std::map<std::string, std::string> addon = {
        {"QuilbyLedger.toc", "## Version: 1.1\n"}, {"Core/Main.lua", lua}, {"Empty.zip", kEmptyZip}};
    // Debian's Python, as scripts/setup installs it; its zipfile streams with data descriptors
    // when it cannot seek in its output, and writes zip64 records past a count that is lowered
    // here so that a small archive has them.
    const std::string python =
        "/usr/bin/python3 -c 'import io, os, sys, zipfile\n"
        "kind = sys.argv[1]\n"
        "if kind == \"zip64\": zipfile.ZIP_FILECOUNT_LIMIT = 1\n"
        "out = sys.stdout.buffer if kind == \"streamed\" else io.BytesIO()\n"
        "method = zipfile.ZIP_STORED if kind in (\"stored\", \"zip64\") else zipfile.ZIP_DEFLATED\n"
        "with zipfile.ZipFile(out, \"w\", method) as z:\n"
        "    for folder, _, files in sorted(os.walk(\"QuilbyLedger\")):\n"
        "        for name in sorted(files):\n"
        "            path = os.path.join(folder, name)\n"
        "            if kind != \"zip64\": z.write(path)\n"
        "            else:\n"
        "                with open(path, \"rb\") as f, z.open(path, \"w\", force_zip64=True) as w: w.write(f.read())\n"
        "if kind != \"streamed\": sys.stdout.buffer.write(out.getvalue())\n' ";
    // Tools that write only to a file.
    const auto via_file = [](const std::string& command) {
        return command + " a.zip QuilbyLedger && cat a.zip && rm a.zip";
    };
    const std::string git = "git init -q && git add QuilbyLedger && git archive --format=zip ";
    // One name given twice: the later entry replaces the earlier file.
    const std::string twice = patch(make_zip({{"QuilbyLedger/a.lua", "first"}, {"QuilbyLedger/b.lua", "second"}}),
                                    "QuilbyLedger/b.lua", "QuilbyLedger/a.lua");
    // An archive comment that quotes the end record's signature, in no end record of its own.
    const std::string comment = "PK\x05\x06 opens the end record";
    std::string commented = make_zip({{"QuilbyLedger/a.lua", "a"}});
    set_little_endian(commented, commented.size() - 2, static_cast<std::uint32_t>(comment.size()), 2);
    commented += comment;
    // A zip stored whole as the last file: its end record, near the archive's end, names a
    // directory by offsets that count from its own start.
    const std::string inner = make_zip({{"x.lua", "x"}});
    const std::string holding_a_zip =
        make_zip({{"QuilbyLedger/a.lua", "a"}, {.name = "QuilbyLedger/b.zip", .data = inner, .method = ZIP_CM_STORE}});
    const std::string holding_an_empty_zip = make_zip(
        {{"QuilbyLedger/a.lua", "a"}, {.name = "QuilbyLedger/b.zip", .data = kEmptyZip, .method = ZIP_CM_STORE}});
    struct Case {
        std::string label;
        std::string zip;
        std::map<std::string, std::string> files;
    };
    const Case cases[] = {
        {"python stored", command_output(source.path(), python + "stored"), addon},
        {"python deflated", command_output(source.path(), python + "deflated"), addon},
        {"python streamed", command_output(source.path(), python + "streamed"), addon},
        {"python zip64", command_output(source.path(), python + "zip64"), addon},
        {"zip stored", command_output(source.path(), via_file("zip -q -r -0")), addon},
        {"zip deflated", command_output(source.path(), via_file("zip -q -r")), addon},
        {"zip streamed", command_output(source.path(), "zip -q -r - QuilbyLedger"), addon},
        // bsdtar pads what it streams to a whole block of zeros after the end record.
        {"bsdtar streamed", command_output(source.path(), "bsdtar --format zip -cf - QuilbyLedger"), addon},
        {"bsdtar stored",
         command_output(source.path(), via_file("bsdtar --format zip --options zip:compression=store -cf")), addon},
        {"7z deflated", command_output(source.path(), via_file("7z a -tzip -bso0 -bsp0")), addon},
        {"7z stored", command_output(source.path(), via_file("7z a -tzip -mx0 -bso0 -bsp0")), addon},
        {"git archive", command_output(source.path(), git + "$(git write-tree)"), addon},
        {"git archive stored", command_output(source.path(), git + "-0 $(git write-tree)"), addon},
        {"a name given twice", twice, {{"a.lua", "second"}}},
        {"a comment quoting the signature", commented, {{"a.lua", "a"}}},
        {"a zip stored whole inside", holding_a_zip, {{"a.lua", "a"}, {"b.zip", inner}}},
        {"an empty zip stored whole inside", holding_an_empty_zip, {{"a.lua", "a"}, {"b.zip", kEmptyZip}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(tmp / "game");
        ASSERT_EQ(outcome(install(c.zip)), "(installed)");
        EXPECT_EQ(files_below(addon_folder()), c.files);
    }
}

// An empty zip stored whole in an archive brings an end record of its own, which libzip must
// not see. Hiding it must change nothing that libzip reads for the archive's own directory.
TEST_F(AddonInstall, HiddenEndRecordsChangeNothingThatLibzipReads) {
    const std::string several_ends =
        "The download was not a valid zip: invalid Zip archive: more than one end of central directory";
    const std::string a = "a";
    // One stored entry, QuilbyLedger/a.lua, with `extra` in its local header and `comment` on
    // its central record.
    const auto one_entry = [&](const std::string& extra, const std::string& comment) {
        std::string zip = test::stored_local_header("QuilbyLedger/a.lua", a, extra) + a;
        const std::size_t directory = zip.size();
        zip += test::stored_central_record("QuilbyLedger/a.lua", a, 0, comment);
        return zip + end_record(1, zip.size() - directory, directory);
    };
    // An extra block of an id that no reader knows.
    const std::string block = std::string("QQ\x16\0", 4) + kEmptyZip;
    // The same entry through a zip64 end record whose own size field holds the empty zip's
    // signature, its versions (the empty directory's entry counts) zeroed.
    std::string zip64 = test::stored_local_header("QuilbyLedger/a.lua", a) + a;
    const std::size_t directory = zip64.size();
    zip64 += test::stored_central_record("QuilbyLedger/a.lua", a, 0);
    const std::size_t record = zip64.size();
    std::string zip64_record = test::zip64_end_record(1, record - directory, directory);
    zip64_record.replace(4, 12, kEmptyZip.substr(0, 8) + std::string(4, '\0'));
    zip64 += zip64_record + test::zip64_locator(record) + end_record(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
    std::string commented = make_zip({{"QuilbyLedger/a.lua", a}});
    set_little_endian(commented, commented.size() - 2, static_cast<std::uint32_t>(kEmptyZip.size()), 2);
    commented += kEmptyZip;
    struct Case {
        std::string label;
        std::string zip;
        std::map<std::string, std::string> files;  // none: refused, with nothing written
    };
    const Case cases[] = {
        {"an end record whose directory offset is the signature",
         test::offsets_over_hidden_signatures(1, 1, false),
         {}},
        {"a zip64 end record whose directory offset is the signature",
         test::offsets_over_hidden_signatures(1, 1, true),
         {}},
        {"the signature in a central record", one_entry("", kEmptyZip), {}},
        {"the signature in a local header", one_entry(block, ""), {}},
        {"the signature in the zip64 end record", zip64, {}},
        {"the signature in the end record's comment", commented, {}},
        {"the signature in an entry's stored data",
         make_zip(
             {{"QuilbyLedger/a.lua", a}, {.name = "QuilbyLedger/b.zip", .data = kEmptyZip, .method = ZIP_CM_STORE}}),
         {{"a.lua", a}, {"b.zip", kEmptyZip}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(tmp / "game");
        EXPECT_EQ(outcome(install(c.zip)), c.files.empty() ? several_ends : "(installed)");
        if (c.files.empty()) {
            EXPECT_FALSE(fs::exists(tmp / "game"));
        } else {
            EXPECT_EQ(files_below(addon_folder()), c.files);
        }
    }
}

TEST_F(AddonInstall, GoesIntoTheAddonFolderOfAnyLetterCase) {
    // To the game, Interface/Addons is its AddOns folder: no second one is made beside it.
    const fs::path existing = fs::path(folder) / "Interface/Addons/QuilbyLedger";
    test::write_file(existing / "SyncApp.lua", "QuilbySyncApp = 1\n");

    ASSERT_EQ(outcome(install(make_zip({{"QuilbyLedger/QuilbyLedger.toc", "## Version: 1.1\n"}}))), "(installed)");
    EXPECT_EQ(files_below(folder), (std::map<std::string, std::string>{
                                       {"Interface/Addons/QuilbyLedger/QuilbyLedger.toc", "## Version: 1.1\n"},
                                       {"Interface/Addons/QuilbyLedger/SyncApp.lua", "QuilbySyncApp = 1\n"},
                                   }));
}

// The archive with more central directory records, one for each name, all pointing at the
// first entry's local header and data (entries that share one local header).
std::string sharing_data(const std::string& zip, const std::vector<std::string>& names) {
    const std::size_t directory = zip.find("PK\x01\x02");
    const std::size_t end = zip.find("PK\x05\x06", directory);
    const std::string record = zip.substr(directory, end - directory);
    const std::string first_name = record.substr(46, little_endian_16(record, 28));
    std::string records = record;
    for (const std::string& name : names) records += patch(record, first_name, name);
    return zip.substr(0, directory) + records + end_record(1 + names.size(), records.size(), directory);
}

// The archive followed by a second directory that lists only its last entry, with its own
// end record.
std::string with_later_directory(const std::string& zip) {
    const std::size_t last_record = zip.rfind("PK\x01\x02");
    const std::string record = zip.substr(last_record, zip.find("PK\x05\x06", last_record) - last_record);
    return zip + record + end_record(1, record.size(), zip.size());
}

TEST_F(AddonInstall, FailuresThatLeaveTheDiskUntouched) {
    const std::string not_zip = "The download was not a valid zip: invalid Zip archive: Could not find EOCD";
    const std::string no_addon = "The download did not contain the addon.";
    const std::string overlap = "The download was not a valid zip: invalid Zip archive: entries overlap";
    const std::string several_ends =
        "The download was not a valid zip: invalid Zip archive: more than one end of central directory";
    constexpr std::uint64_t kMiB = 1 << 20;
    // Twenty entries of one deflate stream of 20 MiB of zeros: a few kilobytes that would unpack
    // to 400 MiB. The names keep the first name's length.
    const std::string one = make_zip({{.name = "QuilbyLedger/a00.lua", .zeros = 20 * kMiB}});
    std::vector<std::string> others, same;
    for (int i = 1; i < 20; ++i) {
        others.push_back("QuilbyLedger/a" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".lua");
        same.push_back("QuilbyLedger/a00.lua");
    }
    // Twenty entries of 10 MiB each from about 12 kB, every local header as its record says.
    const std::string overlapping = test::overlapping_zip(20, 10 * kMiB);
    ASSERT_LT(overlapping.size(), 13'000u);
    // The second entry's data claims ten bytes of the directory.
    std::string into_directory = make_zip({{"QuilbyLedger/First.lua"}, {"QuilbyLedger/Second.lua", "b", ZIP_CM_STORE}});
    const std::size_t second_header = into_directory.find("PK\x03\x04", 4);
    const std::size_t second_record = into_directory.find("PK\x01\x02", into_directory.find("PK\x01\x02") + 4);
    for (const std::size_t at : {second_header + 18, second_header + 22, second_record + 20, second_record + 24}) {
        set_little_endian(into_directory, at, 11, 4);
    }
    // The one entry of a sound archive, whose name holds a NUL, in its local header and its
    // directory alike; libzip would give it a blank in its place.
    const std::string nul_only = patch(make_zip({{"QuilbyLedger/x_y.lua"}}), "x_y", std::string_view("x\0y", 3));
    // 931 kB: a small directory, and 500 end records that name one directory of 20,000 records
    // whose local headers lie past the end. Weighing each of those directories takes a minute.
    const std::string many_ends = test::with_end_records(make_zip({{"QuilbyLedger/a.lua"}}), 20'000, 500);
    ASSERT_GT(many_ends.size(), 930'000u);
    // End records that name no directory, each claiming entries that libzip sets up in memory
    // before it reads any: 3,278 claiming 65,535 entries in 65,562 bytes, and 2,730 zip64 ones
    // naming one zip64 end record that claims 106,946 entries in 4.99 MB. Each took seconds.
    const std::string wrong_count =
        "The download was not a valid zip: invalid Zip archive: central directory count of entries is incorrect";
    const std::string claiming = test::end_records_claiming(3'278, 65'535);
    const std::string zip64_claiming = test::zip64_ends_claiming(2'730, 106'946, 106'946 * 46);
    ASSERT_EQ(claiming.size(), 65'562u);
    ASSERT_LT(zip64_claiming.size(), kAddonDownloadLimit);
    struct Case {
        std::string label;
        FakeResponse answer;
        std::string message;
    };
    const Case cases[] = {
        {"error text", FakeResponse::json(R"({"error":"The addon is being updated."})", 503),
         "The addon is being updated."},
        {"error status", FakeResponse{.status = 404, .body = "<html>gone</html>"},
         "quilby.app answered with error 404."},
        {"html page", FakeResponse{.status = 200, .body = "<!doctype html><title>quilby</title>"}, not_zip},
        {"empty body", FakeResponse{.status = 200}, not_zip},
        {"longer than the limit", FakeResponse{.status = 200, .body = archive_of_size(kAddonDownloadLimit + 1)},
         not_zip},
        {"empty archive", FakeResponse{.status = 200, .body = kEmptyZip}, no_addon},
        {"files at the top", FakeResponse{.status = 200, .body = make_zip({{"QuilbyLedger.toc"}, {"Core/Main.lua"}})},
         no_addon},
        {"anchor only as a file name", FakeResponse{.status = 200, .body = make_zip({{"x/QuilbyLedger"}})}, no_addon},
        {"entries sharing one local header", FakeResponse{.status = 200, .body = sharing_data(one, others)}, overlap},
        {"one name sharing one local header", FakeResponse{.status = 200, .body = sharing_data(one, same)}, overlap},
        {"entries whose data overlap", FakeResponse{.status = 200, .body = overlapping}, overlap},
        {"two directories",
         FakeResponse{.status = 200, .body = with_later_directory(make_zip({{"QuilbyLedger/a.lua"}}))}, several_ends},
        {"a second directory after overlapping entries",
         FakeResponse{.status = 200, .body = with_later_directory(overlapping)}, several_ends},
        {"a NUL in the only name", FakeResponse{.status = 200, .body = nul_only}, no_addon},
        {"500 end records", FakeResponse{.status = 200, .body = many_ends}, several_ends},
        {"end records claiming 65,535 entries each", FakeResponse{.status = 200, .body = claiming}, wrong_count},
        {"zip64 end records naming one that claims 106,946 entries",
         FakeResponse{.status = 200, .body = zip64_claiming}, wrong_count},
        {"data running into the directory", FakeResponse{.status = 200, .body = into_directory}, overlap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(tmp / "game");
        site.on("GET", kArchivePath, c.answer);
        EXPECT_EQ(outcome(download_and_install_addon(folder)), c.message);
        EXPECT_FALSE(fs::exists(tmp / "game"));
    }
}

TEST_F(AddonInstall, ReadFailureAndNoSite) {
    const std::string zip = make_zip({{"QuilbyLedger/a.lua", std::string(100000, 'a'), ZIP_CM_STORE}});
    site.on("GET", kArchivePath, FakeResponse{.status = 200, .body = zip, .break_off_after = 1000});
    // The job ends with the agent's own text for the broken read.
    site::Request request;
    request.url = site.base_url() + kArchivePath;
    const auto direct = site::site_agent().send(request);
    ASSERT_TRUE(direct.has_value());
    ASSERT_FALSE(direct->body.has_value());
    EXPECT_EQ(outcome(download_and_install_addon(folder)), direct->body.error());

    std::string gone;
    {
        FakeSite closed;
        gone = closed.base_url();
    }
    setenv("QUILBY_SITE", gone.c_str(), 1);
    EXPECT_EQ(download_and_install_addon(folder),
              std::unexpected(std::string("Could not reach quilby.app. Check your internet connection.")));
    EXPECT_FALSE(fs::exists(tmp / "game"));
}

TEST_F(AddonInstall, BodyOfExactlyTheLimitIsReadWhole) {
    const std::string zip = archive_of_size(kAddonDownloadLimit);
    ASSERT_EQ(zip.size(), kAddonDownloadLimit);
    ASSERT_EQ(outcome(install(zip)), "(installed)");
    EXPECT_EQ(fs::file_size(addon_folder() / "Big.lua"),
              kAddonDownloadLimit - make_zip({{"QuilbyLedger/Big.lua", "", ZIP_CM_STORE}}).size());
}

TEST_F(AddonInstall, EntryFaultsEndTheJobAfterEarlierFiles) {
    const Entry first{"QuilbyLedger/First.lua"};
    const std::string second_data(2000, 'b');
    struct Case {
        std::string label;
        std::string zip;
        std::string message;
        std::optional<std::string> second;  // what stays of QuilbyLedger/Second.lua, if it exists
    };
    const std::string stored = make_zip({first, {"QuilbyLedger/Second.lua", second_data, ZIP_CM_STORE}});
    const std::string deflated = make_zip({first, {"QuilbyLedger/Second.lua", second_data}});
    std::string bad_deflate = deflated;
    const std::size_t data_at = bad_deflate.find("QuilbyLedger/Second.lua") + std::strlen("QuilbyLedger/Second.lua");
    for (std::size_t i = 0; i < 6; ++i) bad_deflate[data_at + i] ^= 0x55;
    std::string bad_header = stored;
    bad_header.replace(bad_header.find("PK\x03\x04", 4), 4, "PK\x03\x05");
    // The directory places the second local header where too few bytes are left for it.
    std::string cut_header = stored;
    const std::size_t second_record = cut_header.find("PK\x01\x02", cut_header.find("PK\x01\x02") + 4);
    set_little_endian(cut_header, second_record + 42, static_cast<std::uint32_t>(cut_header.size() - 20), 4);

    const Case cases[] = {
        {"encrypted outside the anchor",
         make_zip(
             {first, {"Other/Secret.lua", "secret", ZIP_CM_DEFLATE, true}, {"QuilbyLedger/Second.lua", second_data}}),
         "unsupported Zip archive: Password required to decrypt file", std::nullopt},
        {"bzip2", make_zip({first, {"QuilbyLedger/Second.lua", second_data, ZIP_CM_BZIP2}}),
         "unsupported Zip archive: Compression method not supported", std::nullopt},
        {"damaged local header", bad_header, "invalid Zip archive: Invalid local file header", std::nullopt},
        {"local header cut short", cut_header, "i/o error", std::nullopt},
        {"checksum", patch(stored, std::string(2000, 'b'), std::string(1999, 'b') + "c"), "Invalid checksum",
         std::string(1999, 'b') + "c"},
        {"deflate stream", bad_deflate, "corrupt deflate stream", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(tmp / "game");
        EXPECT_EQ(outcome(install(c.zip)), c.message);
        EXPECT_EQ(test::read_file(addon_folder() / "First.lua"), "data of QuilbyLedger/First.lua");
        if (c.second) {
            EXPECT_EQ(test::read_file(addon_folder() / "Second.lua"), *c.second);
        } else {
            EXPECT_FALSE(fs::exists(addon_folder() / "Second.lua"));
        }
    }
}

std::string from_hex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return bytes;
}

TEST_F(AddonInstall, Zip64Records) {
    // QuilbyLedger/a.lua and QuilbyLedger/b.lua ("aaa", "bbb", deflated) with zip64 sizes in
    // both headers, the second entry's offset in its zip64 extra block, and an end record that
    // defers to the zip64 end record.
    const std::string zip = from_hex(
        "504b03042d00000008004d4f8e5d2d7307f0ffffffffffffffff120014005175696c62794c65646765722f612e6c7561"
        "01001000030000000000000005000000000000004b4c4c0400504b03042d00000008004d4f8e5d0dcf6540ffffffffff"
        "ffffff120014005175696c62794c65646765722f622e6c756101001000030000000000000005000000000000004b4a4a"
        "0200504b01022d032d00000008004d4f8e5d2d7307f0ffffffffffffffff120014000000000000000000800100000000"
        "5175696c62794c65646765722f612e6c75610100100003000000000000000500000000000000504b01022d032d000000"
        "08004d4f8e5d0dcf6540ffffffffffffffff12001c0000000000000000008001ffffffff5175696c62794c6564676572"
        "2f622e6c756101001800030000000000000005000000000000004900000000000000504b06062c000000000000002d00"
        "2d00000000000000000002000000000000000200000000000000b0000000000000009200000000000000504b06070000"
        "0000420100000000000001000000504b050600000000ffffffffffffffffffffffff0000");
    ASSERT_EQ(outcome(install(zip)), "(installed)");
    EXPECT_EQ(test::read_file(addon_folder() / "a.lua"), "aaa");
    EXPECT_EQ(test::read_file(addon_folder() / "b.lua"), "bbb");

    fs::remove_all(tmp / "game");
    std::string damaged = zip;
    damaged[0x49 + 3] = '\x05';  // the second local header's signature
    EXPECT_EQ(outcome(install(damaged)), "invalid Zip archive: Invalid local file header");
    EXPECT_EQ(test::read_file(addon_folder() / "a.lua"), "aaa");
    EXPECT_FALSE(fs::exists(addon_folder() / "b.lua"));
}

TEST_F(AddonInstall, UnpackingIsBounded) {
    // Honest entries: the total may reach the bound, not pass it. Files written stay.
    const Entry a{.name = "QuilbyLedger/A.lua", .zeros = 60'000'000};
    const Entry b{.name = "QuilbyLedger/B.lua", .zeros = kAddonUnpackLimit - 60'000'000};
    ASSERT_EQ(outcome(install(make_zip({a, b}))), "(installed)");
    EXPECT_EQ(fs::file_size(addon_folder() / "B.lua"), kAddonUnpackLimit - 60'000'000);
    fs::remove_all(tmp / "game");
    EXPECT_EQ(outcome(install(make_zip({a, b, {.name = "QuilbyLedger/C.lua", .data = "c"}}))),
              "The download unpacks to more than 100,000,000 bytes.");
    EXPECT_EQ(fs::file_size(addon_folder() / "A.lua"), 60'000'000u);
    EXPECT_EQ(fs::file_size(addon_folder() / "B.lua"), kAddonUnpackLimit - 60'000'000);
    EXPECT_EQ(fs::file_size(addon_folder() / "C.lua"), 0u);
}

TEST_F(AddonInstall, FolderAndFileFailures) {
    const std::string zip = make_zip({{"QuilbyLedger/Core/Main.lua"}});
    // A file where the addon's folder should be.
    test::write_file(addon_folder() / "Core", "not a folder");
    const auto blocked = install(zip);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_THAT(blocked.error(), ::testing::StartsWith("Could not create the addon folder: "));
    EXPECT_GT(blocked.error().size(), std::strlen("Could not create the addon folder: "));

    // A folder where a file should be.
    fs::remove(addon_folder() / "Core");
    fs::create_directories(addon_folder() / "Core/Main.lua");
    const std::string path = (addon_folder() / "Core/Main.lua").string();
    EXPECT_EQ(outcome(install(zip)), "Could not write " + path + ": Is a directory");
}

class LatestAddonVersion : public AddonInstall {};

TEST_F(LatestAddonVersion, TrimmedTextOfOneToNineteenBytes) {
    struct Case {
        FakeResponse answer;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {{.body = "1.4.2\n"}, "1.4.2"},
        {{.body = " \t1.4.2 \r\n"}, "1.4.2"},
        {{.body = "\u00a01.5\u3000"}, "1.5"},
        {{.body = "1.\xff"}, "1.\uFFFD"},
        {{.body = std::string(19, '9') + "\n"}, std::string(19, '9')},
        {{.body = std::string(20, '9')}, std::nullopt},
        {{.body = ""}, std::nullopt},
        {{.body = " \n\t "}, std::nullopt},
        {{.status = 404, .body = "1.4.2"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.body);
        site.on("GET", kVersionPath, c.answer);
        EXPECT_EQ(fetch_latest_addon_version(), c.version);
    }
    EXPECT_EQ(site.requests().back().target, kVersionPath);

    std::string gone;
    {
        FakeSite closed;
        gone = closed.base_url();
    }
    setenv("QUILBY_SITE", gone.c_str(), 1);
    EXPECT_EQ(fetch_latest_addon_version(), std::nullopt);
}

}  // namespace
}  // namespace quilby::wow
