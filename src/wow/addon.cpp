#include "wow/addon.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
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
const std::string kInconsistent = invalid_archive("Zip archive inconsistent");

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

// What libzip does not tell: each entry's raw name (libzip turns a NUL in a name into a blank)
// and where its local header starts.
struct RawEntry {
    std::string_view name;
    std::uint64_t local_header = 0;
};

std::optional<std::vector<RawEntry>> central_directory(std::string_view zip) {
    constexpr std::size_t kEocdSize = 22;
    if (zip.size() < kEocdSize) return std::nullopt;
    std::size_t eocd = zip.size() - kEocdSize;
    const std::size_t lowest = eocd > 0xFFFF ? eocd - 0xFFFF : 0;
    while (zip.compare(eocd, 4, "PK\x05\x06") != 0) {
        if (eocd == lowest) return std::nullopt;
        --eocd;
    }
    std::uint64_t count = little_endian(zip, eocd + 10, 2);
    std::uint64_t offset = little_endian(zip, eocd + 16, 4);
    if (count == 0xFFFF || offset == 0xFFFFFFFF) {
        // The zip64 end record, found through its locator right before the end record.
        if (eocd < 20 || zip.compare(eocd - 20, 4, "PK\x06\x07") != 0) return std::nullopt;
        const std::uint64_t record = little_endian(zip, eocd - 20 + 8, 8);
        if (record > zip.size() || zip.size() - record < 56 || zip.compare(record, 4, "PK\x06\x06") != 0) {
            return std::nullopt;
        }
        count = little_endian(zip, record + 32, 8);
        offset = little_endian(zip, record + 48, 8);
    }
    std::vector<RawEntry> entries;
    std::uint64_t at = offset;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (at > zip.size() || zip.size() - at < 46 || zip.compare(at, 4, "PK\x01\x02") != 0) return std::nullopt;
        const std::size_t name_size = little_endian(zip, at + 28, 2);
        const std::size_t extra_size = little_endian(zip, at + 30, 2);
        const std::size_t comment_size = little_endian(zip, at + 32, 2);
        if (zip.size() - at - 46 < name_size + extra_size + comment_size) return std::nullopt;
        RawEntry entry{zip.substr(at + 46, name_size), little_endian(zip, at + 42, 4)};
        if (entry.local_header == 0xFFFFFFFF) {
            // The zip64 extra block holds the sizes that overflowed, then the offset.
            std::size_t skip = (little_endian(zip, at + 24, 4) == 0xFFFFFFFF ? 8 : 0) +
                               (little_endian(zip, at + 20, 4) == 0xFFFFFFFF ? 8 : 0);
            std::size_t field = at + 46 + name_size;
            const std::size_t end = field + extra_size;
            while (field + 4 <= end) {
                const std::size_t id = little_endian(zip, field, 2);
                const std::size_t size = little_endian(zip, field + 2, 2);
                if (field + 4 + size > end) break;
                if (id == 1 && skip + 8 <= size) entry.local_header = little_endian(zip, field + 4 + skip, 8);
                field += 4 + size;
            }
        }
        entries.push_back(entry);
        at += 46 + name_size + extra_size + comment_size;
    }
    return entries;
}

// The entry's local header must be whole and carry its signature.
std::optional<std::string> local_header_fault(std::string_view zip, const RawEntry& entry) {
    const std::uint64_t at = entry.local_header;
    if (at > zip.size() || zip.size() - at < 30) return std::string(kIoError);
    if (zip.compare(at, 4, "PK\x03\x04") != 0) return invalid_archive("Invalid local file header");
    if (zip.size() - at - 30 < little_endian(zip, at + 26, 2) + little_endian(zip, at + 28, 2)) {
        return std::string(kIoError);
    }
    return std::nullopt;
}

// Opening with the consistency check reads every local header and reports most faults found
// there as no zip at all; where the directory is there, name the fault.
std::string open_fault(std::string_view zip, const std::optional<std::vector<RawEntry>>& raw,
                       zip_error_t* error) {
    if (raw) {
        for (const RawEntry& entry : *raw) {
            if (auto fault = local_header_fault(zip, entry)) return *fault;
        }
        // Entries that share data, one name given twice, data running into the directory.
        const int code = zip_error_code_zip(error);
        if (code == ZIP_ER_NOZIP || code == ZIP_ER_EXISTS) return kInconsistent;
    }
    return describe(error);
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The components of an entry's name below the anchor folder, or nothing when the entry is
// to be skipped: a folder entry, a NUL, a name that leaves the archive, no anchor folder, or
// a ".." or ":" below the anchor.
std::optional<std::vector<std::string_view>> components_below_anchor(std::string_view name,
                                                                     std::string_view raw_name) {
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
std::expected<void, std::string> copy_entry(zip_file_t* entry, const std::string& path,
                                            std::uint64_t& unpacked) {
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
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(zip.data(), zip.size(), 0, &error);
    auto raw = central_directory(zip);
    std::unique_ptr<zip_t, ArchiveCloser> archive;
    if (source) {
        // The consistency check refuses entries that share data: an archive of a few kilobytes
        // could otherwise unpack one stream many times over.
        archive.reset(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
        if (!archive) zip_source_free(source);
    }
    if (!archive) {
        std::string message = "The download was not a valid zip: " + open_fault(zip, raw, &error);
        zip_error_fini(&error);
        return std::unexpected(std::move(message));
    }
    zip_error_fini(&error);

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (raw && static_cast<zip_int64_t>(raw->size()) != count) raw.reset();

    std::size_t written = 0;
    std::uint64_t unpacked = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        // An entry that cannot be opened ends the job, even one that would be skipped.
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive.get(), index, 0, &stat) != 0) return std::unexpected(describe(zip_get_error(archive.get())));
        if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE) {
            return std::unexpected(kPasswordRequired);
        }
        // Only stored and deflate entries, even where libzip could read more.
        if ((stat.valid & ZIP_STAT_COMP_METHOD) && stat.comp_method != ZIP_CM_STORE &&
            stat.comp_method != ZIP_CM_DEFLATE) {
            return std::unexpected(kMethodNotSupported);
        }
        std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive.get(), index, 0));
        if (!entry) return std::unexpected(describe(zip_get_error(archive.get())));

        const char* name = zip_get_name(archive.get(), index, 0);
        if (!name) return std::unexpected(describe(zip_get_error(archive.get())));
        const auto parts = components_below_anchor(name, raw ? (*raw)[index].name : std::string_view(name));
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
