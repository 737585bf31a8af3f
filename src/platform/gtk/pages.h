// The window pages: compressed into the program at build time (tools/page_table.cpp) and
// served to the web views under our own URI scheme.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quilby::pages {

struct File {
    std::string_view key;                   // "/index.html": the path below ui/ with a leading "/"
    std::span<const unsigned char> brotli;  // the file's bytes, Brotli-compressed
    std::size_t size = 0;                   // the size of the bytes before compression
};

struct Table {
    std::span<const File> files;                      // ordered by key
    std::span<const std::string_view> script_hashes;  // "'sha256-...'" of each .js file, in key order
};

// The pages of ui/ as they were when the program was built.
const Table& embedded();

// One answer of the page scheme.
struct Answer {
    std::string key;           // the table entry that was served
    std::string content_type;  // "text/html; charset=utf-8", ...
    std::string body;
    std::optional<std::string> policy;  // Content-Security-Policy, on HTML answers only
};

// Looks the path up (the path, path.html, path/index.html, then index.html) and decompresses the
// entry. Fails only when the table holds no index page or an entry cannot be decompressed.
std::expected<Answer, std::string> serve(const Table& table, std::string_view path, std::string_view policy);

// The policy with "'self'" and the script sources added to its script-src directive (which is
// created when it is missing).
std::string build_policy(std::string_view policy, std::span<const std::string_view> script_sources);

std::expected<std::string, std::string> decompress(const File& file);

}  // namespace quilby::pages
