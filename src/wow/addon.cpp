#include "wow/addon.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.h"
#include "site/client.h"
#include "wow/saved_files.h"

namespace quilby::wow {
namespace {

constexpr std::string_view kAnchor = "QuilbyLedger";
constexpr std::size_t kCopyChunk = 64 * 1024;

// The reader's descriptions of its faults.
constexpr std::string_view kIoError = "i/o error";
std::string invalid_archive(std::string_view detail) { return "invalid Zip archive: " + std::string(detail); }
std::string unsupported_archive(std::string_view detail) { return "unsupported Zip archive: " + std::string(detail); }
const std::string kNoEocd = invalid_archive("Could not find EOCD");
const std::string kPasswordRequired = unsupported_archive("Password required to decrypt file");
const std::string kMethodNotSupported = unsupported_archive("Compression method not supported");
const std::string kEntriesOverlap = invalid_archive("entries overlap");
const std::string kSeveralEnds = invalid_archive("more than one end of central directory");
const std::string kWrongCount = invalid_archive("central directory count of entries is incorrect");

std::string describe(zip_error_t* error) {
    switch (zip_error_code_zip(error)) {
        case ZIP_ER_READ:
        case ZIP_ER_SEEK:
        case ZIP_ER_EOF:
        case ZIP_ER_TELL:
            return std::string(kIoError);
        case ZIP_ER_NOZIP:
            return kNoEocd;
        case ZIP_ER_NOPASSWD:
        case ZIP_ER_WRONGPASSWD:
        case ZIP_ER_ENCRNOTSUPP:
            return kPasswordRequired;
        case ZIP_ER_COMPNOTSUPP:
            return kMethodNotSupported;
        case ZIP_ER_MULTIDISK:
            return unsupported_archive(zip_error_strerror(error));
        case ZIP_ER_CRC:
            return "Invalid checksum";
        case ZIP_ER_ZLIB:
        case ZIP_ER_COMPRESSED_DATA:
            return "corrupt deflate stream";
        default:
            return invalid_archive(zip_error_strerror(error));
    }
}

std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = size; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// What libzip does not tell: each entry's raw name (libzip turns a NUL in a name into a blank),
// where its local header starts and how many bytes its data takes in the archive.
struct RawEntry {
    std::string_view name;
    std::uint64_t local_header = 0;
    std::uint64_t compressed_size = 0;
};

// Where a central directory lies in the archive.
struct Span {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    bool operator==(const Span&) const = default;
    bool holds(std::uint64_t at) const { return at >= offset && at - offset < size; }
};

struct Directory {
    std::uint64_t start = 0;
    std::vector<RawEntry> entries;
};

// Fills each field that holds 0xFFFFFFFF from the zip64 extra block, which holds those values
// in the order of the fields. A field the block lacks keeps 0xFFFFFFFF.
void zip64_values(std::string_view extra, std::initializer_list<std::uint64_t*> fields) {
    for (std::size_t field = 0; extra.size() - field >= 4;) {
        const std::size_t size = little_endian(extra, field + 2, 2);
        if (extra.size() - field - 4 < size) return;
        if (little_endian(extra, field, 2) == 1) {
            std::size_t at = field + 4;
            for (std::uint64_t* value : fields) {
                if (*value != 0xFFFFFFFF) continue;
                if (field + 4 + size - at < 8) return;
                *value = little_endian(extra, at, 8);
                at += 8;
            }
            return;
        }
        field += 4 + size;
    }
}

constexpr std::size_t kEocdSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kZip64EocdSize = 56;
constexpr std::uint64_t kCentralRecordSize = 46;
// libzip looks for end records in this many last bytes (an end record, the longest comment and
// a zip64 locator); in a tail of that full size, from past the room for the locator.
constexpr std::size_t kTailSize = kEocdSize + 0xFFFF + kLocatorSize;

// What libzip takes from an end record before it reads the directory: where the directory lies
// and how many entries it claims, for each of which libzip sets up memory at once.
struct EndRecord {
    Span span;
    std::uint64_t entries = 0;
    // The bytes that libzip reads as this record: the end record with its comment, and the zip64
    // locator and end record where it goes through them.
    std::vector<Span> bytes;
};

// The end record at `eocd`, unless libzip turns it down before it sets up its entries. It goes
// through the zip64 end record when a zip64 locator stands right before it, and wants disk
// numbers of 0 and as many entries on this disk as in all; a plain record must also name a
// directory wholly before it. libzip tests a zip64 directory's place only loosely at this
// point, so this leaves it to named_directory.
std::optional<EndRecord> end_record(std::string_view zip, std::size_t eocd) {
    const Span plain{.offset = eocd,
                     .size = std::min<std::uint64_t>(kEocdSize + little_endian(zip, eocd + 20, 2), zip.size() - eocd)};
    if (eocd >= kLocatorSize && zip.compare(eocd - kLocatorSize, 4, "PK\x06\x07") == 0) {
        const std::size_t locator = eocd - kLocatorSize;
        const std::uint64_t record = little_endian(zip, locator + 8, 8);
        if (record > zip.size() || zip.size() - record < kZip64EocdSize || zip.compare(record, 4, "PK\x06\x06") != 0) {
            return std::nullopt;
        }
        // The locator's disk fields; 0xFFFF defers to the zip64 end record's.
        std::uint64_t disk = little_endian(zip, locator + 4, 2);
        std::uint64_t directory_disk = little_endian(zip, locator + 6, 2);
        if (disk == 0xFFFF) disk = little_endian(zip, record + 16, 4);
        if (directory_disk == 0xFFFF) directory_disk = little_endian(zip, record + 20, 4);
        if (disk != 0 || directory_disk != 0) return std::nullopt;
        const std::uint64_t entries = little_endian(zip, record + 32, 8);
        if (little_endian(zip, record + 24, 8) != entries) return std::nullopt;
        return EndRecord{
            .span = {.offset = little_endian(zip, record + 48, 8), .size = little_endian(zip, record + 40, 8)},
            .entries = entries,
            .bytes = {plain, {.offset = locator, .size = kLocatorSize}, {.offset = record, .size = kZip64EocdSize}}};
    }
    const std::uint64_t entries = little_endian(zip, eocd + 10, 2);
    if (little_endian(zip, eocd + 4, 4) != 0 || little_endian(zip, eocd + 8, 2) != entries) return std::nullopt;
    const Span span{.offset = little_endian(zip, eocd + 16, 4), .size = little_endian(zip, eocd + 12, 4)};
    if (span.size > eocd || span.offset > eocd - span.size) return std::nullopt;
    return EndRecord{.span = span, .entries = entries, .bytes = {plain}};
}

// The directory that the end record at `eocd` names, when libzip could take it: wholly before
// the record, and starting with a central record. Reads that signature only, never the
// directory, and checks no more than libzip does before it reads one, so libzip reads no
// directory this refuses.
std::optional<Span> named_directory(std::string_view zip, std::size_t eocd, const EndRecord& record) {
    const Span span = record.span;
    if (span.size > eocd || span.offset > eocd - span.size) return std::nullopt;
    // libzip reads the first record there: a zip stored whole inside the archive (its own end
    // record near the end, its offsets counted from its own start) names none.
    if (span.size > 0 && zip.compare(span.offset, 4, "PK\x01\x02") != 0) return std::nullopt;
    return span;
}

// The directory that libzip is to take, or nothing when there is none (libzip then tells its
// own fault), the bytes of its end records, and the end records of empty directories.
struct Choice {
    std::optional<Span> directory;
    std::vector<Span> end_records;
    std::vector<std::size_t> empties;
};

// Without its consistency check libzip keeps the first directory it can read unless a later
// one scores higher on a check that reads every local header, and it reads the directory
// behind every end record it finds: more than one is refused before libzip reads any of them.
// An end record of an empty directory (an empty zip stored whole in the archive) is no second
// one; it is hidden from libzip (see what_libzip_reads), which would otherwise keep it over
// the archive's own directory where that one fails the local header check (as an archive that
// zip streams to a pipe does).
//
// libzip also sets up memory for every entry that each end record claims before it reads one,
// whether it takes the record or not: end records that together claim more entries than the
// download could hold (a central record takes at least 46 bytes) are refused too.
std::expected<Choice, std::string> choose_directory(std::string_view zip) {
    const std::size_t tail = std::min(zip.size(), kTailSize);
    const std::uint64_t room = zip.size() / kCentralRecordSize;
    std::uint64_t claimed = 0;
    bool overclaimed = false;
    bool several = false;
    Choice choice;
    std::optional<Span> empty;
    for (std::size_t at = zip.size() - tail + (tail == kTailSize ? kLocatorSize : 0);
         (at = zip.find("PK\x05\x06", at)) != std::string_view::npos && zip.size() - at >= kEocdSize; ++at) {
        auto record = end_record(zip, at);
        if (!record) continue;
        overclaimed = overclaimed || record->entries > room - claimed;
        if (!overclaimed) claimed += record->entries;
        const auto span = named_directory(zip, at, *record);
        if (!span) continue;
        if (record->entries == 0 && span->size == 0) {
            empty = span;
            choice.empties.push_back(at);
            continue;
        }
        several = several || choice.directory.has_value();
        choice.directory = span;
        choice.end_records = std::move(record->bytes);
    }
    if (several) return std::unexpected(kSeveralEnds);
    if (overclaimed) return std::unexpected(kWrongCount);
    // An empty archive: libzip takes any of them.
    if (!choice.directory) return Choice{.directory = empty, .end_records = {}, .empties = {}};
    return choice;
}

// The download as libzip is to read it while it opens the archive: with the signature of every
// end record of an empty directory spoilt, so that libzip never weighs one against the
// archive's own directory. Spoiling a byte can change a record that overlaps it, so the choice
// is made again on these bytes; it must come out the same, with nothing more to hide. The
// entries are unpacked from the download's own bytes, so an empty zip stored whole in the
// archive comes out as it is.
struct Reading {
    std::string spoilt;  // empty when nothing is hidden
    std::vector<std::size_t> hidden;
    Choice choice;
};

std::expected<Reading, std::string> what_libzip_reads(std::string_view zip) {
    auto choice = choose_directory(zip);
    if (!choice) return std::unexpected(choice.error());
    Reading reading;
    if (!choice->directory || choice->empties.empty()) {
        reading.choice = std::move(*choice);
        return reading;
    }
    reading.spoilt.assign(zip);
    for (const std::size_t signature : choice->empties) reading.spoilt[signature + 3] = '\0';
    auto again = choose_directory(reading.spoilt);
    if (!again) return std::unexpected(again.error());
    if (again->directory != choice->directory || !again->empties.empty()) return std::unexpected(kSeveralEnds);
    reading.hidden = std::move(choice->empties);
    reading.choice = std::move(*again);
    return reading;
}

// The download for libzip: `opening` while it opens the archive, then the download itself.
struct Body {
    Body(std::string_view zip, std::string_view opening) : zip(zip), opening(opening) { zip_error_init(&error); }
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;
    ~Body() { zip_error_fini(&error); }

    std::string_view zip;
    std::string_view opening;
    bool opened = false;
    std::uint64_t at = 0;
    zip_error_t error;
};

zip_int64_t read_body(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    Body& body = *static_cast<Body*>(state);
    switch (command) {
        case ZIP_SOURCE_OPEN:
            body.at = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            const std::string_view bytes = body.opened ? body.zip : body.opening;
            const std::uint64_t n = std::min<std::uint64_t>(length, bytes.size() - body.at);
            std::memcpy(data, bytes.data() + body.at, n);
            body.at += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_SEEK: {
            const zip_int64_t to = zip_source_seek_compute_offset(body.at, body.zip.size(), data, length, &body.error);
            if (to < 0) return -1;
            body.at = static_cast<std::uint64_t>(to);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(body.at);
        case ZIP_SOURCE_STAT: {
            zip_stat_t* stat = static_cast<zip_stat_t*>(data);
            zip_stat_init(stat);
            stat->size = body.zip.size();
            stat->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&body.error, data, length);
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                                  ZIP_SOURCE_SUPPORTS, -1);
        default:
            zip_error_set(&body.error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// The central directory at `span`, read as libzip reads it: record by record over its size.
// Nothing when it cannot be read.
std::optional<Directory> read_directory(std::string_view zip, Span span) {
    if (span.offset > zip.size()) return std::nullopt;
    Directory directory{.start = span.offset, .entries = {}};
    for (std::uint64_t at = span.offset; at - span.offset < span.size;) {
        if (zip.size() - at < 46 || zip.compare(at, 4, "PK\x01\x02") != 0) return std::nullopt;
        const std::size_t name_size = little_endian(zip, at + 28, 2);
        const std::size_t extra_size = little_endian(zip, at + 30, 2);
        const std::size_t comment_size = little_endian(zip, at + 32, 2);
        if (zip.size() - at - 46 < name_size + extra_size + comment_size) return std::nullopt;
        RawEntry entry{zip.substr(at + 46, name_size), little_endian(zip, at + 42, 4), little_endian(zip, at + 20, 4)};
        std::uint64_t uncompressed_size = little_endian(zip, at + 24, 4);
        zip64_values(zip.substr(at + 46 + name_size, extra_size),
                     {&uncompressed_size, &entry.compressed_size, &entry.local_header});
        directory.entries.push_back(entry);
        at += 46 + name_size + extra_size + comment_size;
    }
    return directory;
}

// Where the entry's data starts, or nothing when its local header is cut short.
std::optional<std::uint64_t> data_start(std::string_view zip, const RawEntry& entry) {
    const std::uint64_t at = entry.local_header;
    if (at > zip.size() || zip.size() - at < 30) return std::nullopt;
    const std::uint64_t rest = little_endian(zip, at + 26, 2) + little_endian(zip, at + 28, 2);
    if (zip.size() - at - 30 < rest) return std::nullopt;
    return at + 30 + rest;
}

// The entry's local header must be whole and carry its signature.
std::optional<std::string> local_header_fault(std::string_view zip, const RawEntry& entry) {
    if (!data_start(zip, entry)) return std::string(kIoError);
    if (zip.compare(entry.local_header, 4, "PK\x03\x04") != 0) return invalid_archive("Invalid local file header");
    return std::nullopt;
}

// Each entry's bytes in the archive (its local header with name and extra field, then its
// data) lie before the central directory and apart from every other entry's: a few kilobytes
// whose entries share data could otherwise unpack the same bytes many times over. An entry
// whose local header is cut short gives no data; its own turn ends the job.
bool entries_apart(std::string_view zip, const Directory& directory) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    for (const RawEntry& entry : directory.entries) {
        const auto data = data_start(zip, entry);
        if (!data) continue;
        if (*data > directory.start || directory.start - *data < entry.compressed_size) return false;
        spans.emplace_back(entry.local_header, *data + entry.compressed_size);
    }
    std::ranges::sort(spans);
    for (std::size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].first < spans[i - 1].second) return false;
    }
    return true;
}

// The directory that libzip took (the sole one it could take), read from the bytes that libzip
// read, with the raw names and the local headers that the entries' turns check. Fails unless
// it reads as libzip read it, with libzip's `count` entries, and its entries lie apart: a
// directory that this reading does not cover is not bounded either. No hidden byte may lie in
// what libzip reads for it: its end records, its central records and its entries' local
// headers, which libzip reads again from the download when it unpacks each entry. A hidden
// record there is a second end record.
std::expected<Directory, std::string> checked_directory(std::string_view opening, const Reading& reading,
                                                        zip_int64_t count) {
    const std::optional<Span>& span = reading.choice.directory;
    auto directory = span ? read_directory(opening, *span) : std::nullopt;
    if (!directory || static_cast<zip_int64_t>(directory->entries.size()) != count ||
        !entries_apart(opening, *directory)) {
        return std::unexpected(kEntriesOverlap);
    }
    if (reading.hidden.empty()) return std::move(*directory);
    std::vector<std::uint64_t> spoilt;
    for (const std::size_t signature : reading.hidden) spoilt.push_back(signature + 3);
    std::ranges::sort(spoilt);
    const auto hides_a_byte = [&](Span read) {
        const auto next = std::ranges::lower_bound(spoilt, read.offset);
        return next != spoilt.end() && read.holds(*next);
    };
    if (hides_a_byte(*span) || std::ranges::any_of(reading.choice.end_records, hides_a_byte)) {
        return std::unexpected(kSeveralEnds);
    }
    for (const RawEntry& entry : directory->entries) {
        const auto data = data_start(opening, entry);
        const std::uint64_t end = data ? *data : opening.size();
        if (hides_a_byte({.offset = entry.local_header, .size = end - std::min(end, entry.local_header)})) {
            return std::unexpected(kSeveralEnds);
        }
    }
    return std::move(*directory);
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The components of an entry's name below the anchor folder, or nothing when the entry is
// to be skipped: a folder entry, a NUL, a name that leaves the archive, no anchor folder, or
// a ".." or ":" below the anchor.
std::optional<std::vector<std::string_view>> components_below_anchor(std::string_view name, std::string_view raw_name) {
    if (name.empty() || is_separator(name.back())) return std::nullopt;
    if (raw_name.find('\0') != std::string_view::npos) return std::nullopt;
    if (is_separator(name.front())) return std::nullopt;
    const bool drive = name.size() >= 2 && name[1] == ':' &&
                       ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
    if (drive) return std::nullopt;

    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = start;
        while (end < name.size() && !is_separator(name[end])) ++end;
        const std::string_view part = name.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    int depth = 0;
    for (std::string_view part : parts) {
        depth += part == ".." ? -1 : 1;
        if (depth < 0) return std::nullopt;
    }

    std::size_t anchor = 0;
    while (anchor < parts.size() && parts[anchor] != kAnchor) ++anchor;
    if (anchor + 1 >= parts.size()) return std::nullopt;
    std::vector<std::string_view> below(parts.begin() + static_cast<std::ptrdiff_t>(anchor) + 1, parts.end());
    for (std::string_view part : below) {
        if (part == ".." || part.find(':') != std::string_view::npos) return std::nullopt;
    }
    return below;
}

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};

// Adds what it unpacks to `unpacked` and stops before that total would pass kAddonUnpackLimit.
std::expected<void, std::string> copy_entry(zip_file_t* entry, const std::string& path, std::uint64_t& unpacked) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected("Could not write " + path + ": " + std::strerror(errno));
    std::vector<char> buffer(kCopyChunk);
    std::expected<void, std::string> result;
    while (result) {
        const zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            result = std::unexpected(describe(zip_file_get_error(entry)));
            break;
        }
        if (static_cast<std::uint64_t>(n) > kAddonUnpackLimit - unpacked) {
            result = std::unexpected(std::string("The download unpacks to more than 100,000,000 bytes."));
            break;
        }
        unpacked += static_cast<std::uint64_t>(n);
        for (zip_int64_t done = 0; done < n;) {
            const ssize_t wrote = ::write(fd, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote < 0) {
                result = std::unexpected(std::string(std::strerror(errno)));
                break;
            }
            done += wrote;
        }
    }
    if (::close(fd) != 0 && result && errno != EINTR) result = std::unexpected(std::string(std::strerror(errno)));
    return result;
}

std::expected<void, std::string> install_archive(std::string_view zip, const std::string& target) {
    // libzip takes an empty body for an empty archive; it is no zip at all.
    if (zip.empty()) return std::unexpected("The download was not a valid zip: " + kNoEocd);
    const auto reading = what_libzip_reads(zip);
    if (!reading) return std::unexpected("The download was not a valid zip: " + reading.error());
    const std::string_view opening = reading->spoilt.empty() ? zip : std::string_view(reading->spoilt);
    // Outlives the archive, which reads through it.
    Body body(zip, opening);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(read_body, &body, &error);
    std::unique_ptr<zip_t, ArchiveCloser> archive;
    if (source) {
        // No consistency check: it refuses a name given twice and a damaged local header at
        // the open, where these are matters of the entries' own turns.
        archive.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
        if (!archive) zip_source_free(source);
    }
    body.opened = true;
    if (!archive) {
        std::string message = "The download was not a valid zip: " + describe(&error);
        zip_error_fini(&error);
        return std::unexpected(std::move(message));
    }
    zip_error_fini(&error);

    // Before anything is written.
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    const auto raw = checked_directory(opening, *reading, count);
    if (!raw) return std::unexpected("The download was not a valid zip: " + raw.error());

    std::size_t written = 0;
    std::uint64_t unpacked = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        // An entry that cannot be opened ends the job, even one that would be skipped.
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive.get(), index, 0, &stat) != 0)
            return std::unexpected(describe(zip_get_error(archive.get())));
        if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE) {
            return std::unexpected(kPasswordRequired);
        }
        if (auto fault = local_header_fault(zip, raw->entries[index])) return std::unexpected(std::move(*fault));
        // Only stored and deflate entries, even where libzip could read more.
        if ((stat.valid & ZIP_STAT_COMP_METHOD) && stat.comp_method != ZIP_CM_STORE &&
            stat.comp_method != ZIP_CM_DEFLATE) {
            return std::unexpected(kMethodNotSupported);
        }
        std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive.get(), index, 0));
        if (!entry) return std::unexpected(describe(zip_get_error(archive.get())));

        const char* name = zip_get_name(archive.get(), index, 0);
        if (!name) return std::unexpected(describe(zip_get_error(archive.get())));
        const auto parts = components_below_anchor(name, raw->entries[index].name);
        if (!parts) continue;

        std::string path = target;
        for (std::string_view part : *parts) path = join_path(path, part);
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        if (ec) return std::unexpected("Could not create the addon folder: " + ec.message());
        if (auto copied = copy_entry(entry.get(), path, unpacked); !copied) return copied;
        ++written;
    }
    if (written == 0) return std::unexpected("The download did not contain the addon.");
    return {};
}

}  // namespace

std::expected<void, std::string> download_and_install_addon(const std::string& folder) {
    site::Request request;
    request.url = site::site_base_url() + "/static/downloads/QuilbyLedger.zip";
    request.body_limit = kAddonDownloadLimit;
    auto answer = site::site_agent().send(request);
    if (!answer) return std::unexpected(site::request_error_message(answer.error()));
    if (!answer->body) return std::unexpected(answer->body.error());
    const std::string target = join_fixed_names(folder, {"Interface", "AddOns", kAnchor});
    return install_archive(*answer->body, target);
}

std::optional<std::string> fetch_latest_addon_version() {
    site::Request request;
    request.url = site::site_base_url() + "/static/downloads/version.txt";
    const auto answer = site::site_agent().send(request);
    if (!answer) return std::nullopt;
    const auto body = site::body_text(*answer);
    if (!body) return std::nullopt;
    const std::string_view version = text::trim(*body);
    if (version.empty() || version.size() >= 20) return std::nullopt;
    return std::string(version);
}

}  // namespace quilby::wow
