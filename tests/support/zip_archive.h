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

// A sound archive of exactly `size` bytes: one stored entry QuilbyLedger/Big.lua padded to fit.
std::string archive_of_size(std::size_t size);

// An end record for a directory of `count` records, `size` bytes long, starting at `offset`.
std::string end_record(std::size_t count, std::size_t size, std::size_t offset);

// Pieces of archives laid out byte by byte. A stored entry's local header (with its name and
// `extra` as its extra field; the data follows it) and central record (with `comment`).
std::string stored_local_header(const std::string& name, const std::string& data, const std::string& extra = "");
std::string stored_central_record(const std::string& name, const std::string& data, std::uint32_t offset,
                                  const std::string& comment = "");
// A zip64 end record for a directory of `count` records, `size` bytes long, starting at
// `offset`; a zip64 locator naming a zip64 end record at `record`.
std::string zip64_end_record(std::uint64_t count, std::uint64_t size, std::uint64_t offset);
std::string zip64_locator(std::uint64_t record);

// An archive whose own directory lists QuilbyLedger/checked.lua under a local header that
// libzip's check of local headers fails, and before that directory `ends` end records each
// claiming `claimed` entries (zip64: each through its zip64 end record), whose directory offset
// is the signature of an empty directory's end record. As written, that offset lies past the
// archive; with the signature's last byte zeroed it is 346,960, where a directory of one entry,
// QuilbyLedger/unchecked.lua, lies (with its data earlier in the archive).
std::string offsets_over_hidden_signatures(std::size_t ends, std::uint16_t claimed, bool zip64);

// `zip` (one directory, as make_zip writes it) with a directory of `records` central records
// before its own, and `ends` end records after its end record, each naming that directory. Its
// records have empty names and local headers past the archive's end, so that no reader can
// take it; a reader that weighs every directory it finds reads it `ends` times.
std::string with_end_records(const std::string& zip, std::size_t records, std::size_t ends);

// `ends` end records, 20 bytes apart (each one's comment length is the next one's signature),
// each claiming `entries` entries of a directory at offset 0 that reaches up to the record. No
// directory is there: the first bytes are the first end record.
std::string end_records_claiming(std::size_t ends, std::uint16_t entries);

// `directory` bytes of zeros, a zip64 end record claiming `entries` entries of a directory of
// that size at offset 0, then `pairs` zip64 locators each with an end record, 24 bytes apart
// (each locator lies in the fields of the end record before it), every locator naming that
// one zip64 end record.
std::string zip64_ends_claiming(std::size_t pairs, std::uint64_t entries, std::uint64_t directory);

// An archive of `files` deflated entries QuilbyLedger/fNN.lua whose data overlap, each local
// header matching its own central record: each entry's data quotes the local headers of the
// entries after it in stored blocks and ends in the one deflate stream of `zeros` zero bytes
// that all of them share. Each entry claims at least `zeros` bytes, far more than it weighs.
std::string overlapping_zip(std::size_t files, std::uint64_t zeros);

}  // namespace quilby::test
