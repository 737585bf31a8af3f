// Zip archives made with libzip, for tests that serve an addon download.
#pragma once

#include <zip.h>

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

// An archive of `files` deflated entries QuilbyLedger/fNN.lua whose data overlap, each local
// header matching its own central record: each entry's data quotes the local headers of the
// entries after it in stored blocks and ends in the one deflate stream of `zeros` zero bytes
// that all of them share. Each entry claims at least `zeros` bytes, far more than it weighs.
std::string overlapping_zip(std::size_t files, std::uint64_t zeros);

}  // namespace quilby::test
