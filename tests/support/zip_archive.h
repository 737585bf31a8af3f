// Zip archives made with libzip, for tests that serve an addon download.
#pragma once

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quilby::test {

struct Entry {
    std::string name;
    std::string data = "data of " + name;
    int method = ZIP_CM_DEFLATE;
    bool encrypted = false;
    // When not 0, the data is this many zero bytes instead, made as libzip reads them.
    std::uint64_t zeros = 0;
};

// A zip archive with these entries, in order.
std::string make_zip(const std::vector<Entry>& entries);

// An end record for a directory of `count` records, `size` bytes long, starting at `offset`.
std::string end_record(std::size_t count, std::size_t size, std::size_t offset);

// `zip` (one directory, as make_zip writes it) with a directory of `records` central records
// before its own, and `ends` end records after its end record, each naming that directory. Its
// records have empty names and local headers past the archive's end, so that no reader can
// take it; a reader that weighs every directory it finds reads it `ends` times.
std::string with_end_records(const std::string& zip, std::size_t records, std::size_t ends);

// An archive of `files` deflated entries QuilbyLedger/fNN.lua whose data overlap, each local
// header matching its own central record: each entry's data quotes the local headers of the
// entries after it in stored blocks and ends in the one deflate stream of `zeros` zero bytes
// that all of them share. Each entry claims at least `zeros` bytes, far more than it weighs.
std::string overlapping_zip(std::size_t files, std::uint64_t zeros);

}  // namespace quilby::test
