/*
 * Serves the pages built into the program. serve maps a request path to a table entry by binary
 * search and decompresses it into a buffer of its recorded size. It picks a content type from the
 * extension and, for HTML only, adds a policy built from the given one plus 'self' and the table's
 * script hashes.
 */
#include "platform/gtk/pages.h"

#include <brotli/decode.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace quilby::pages {
namespace {

const File* find(const Table& table, std::string_view key) {
    // lower_bound on File::key needs table.files ordered by key; the entry it lands on may sort
    // after key without matching, hence the equality check.
    auto it = std::ranges::lower_bound(table.files, key, {}, &File::key);
    if (it == table.files.end() || it->key != key) return nullptr;
    return &*it;
}

bool ends_with(std::string_view text, std::string_view end) { return text.ends_with(end); }

std::string content_type(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/vnd.microsoft.icon"},
        {".woff2", "font/woff2"},
    };
    // An extension not listed falls through to application/octet-stream.
    for (const auto& [ext, type] : kTypes)
        if (ends_with(key, ext)) return std::string(type);
    return "application/octet-stream";
}

// Empty pieces are kept: "a;;b" gives "a", "", "b", and text without the separator comes back
// whole as one part.
std::vector<std::string_view> split(std::string_view text, char at) {
    std::vector<std::string_view> parts;
    while (true) {
        auto pos = text.find(at);
        parts.push_back(text.substr(0, pos));
        if (pos == std::string_view::npos) return parts;
        text.remove_prefix(pos + 1);
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A directive's name and sources, split at blanks.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !is_blank(text[i])) ++i;
        if (i > start) out.emplace_back(text.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::string build_policy(std::string_view policy, std::span<const std::string_view> script_sources) {
    std::vector<std::vector<std::string>> directives;
    for (auto part : split(policy, ';')) {
        auto directive = words(part);
        if (!directive.empty()) directives.push_back(std::move(directive));
    }
    // Every kept directive holds at least one word, so d[0] exists; only the first script-src is
    // extended.
    auto script = std::ranges::find_if(directives, [](const auto& d) { return d[0] == "script-src"; });
    if (script == directives.end()) {
        directives.push_back({"script-src"});
        script = directives.end() - 1;
    }
    // 'self' is searched among the sources after the name and added once, so "default-src 'none'"
    // becomes "default-src 'none'; script-src 'self'" followed by the hashes.
    if (std::ranges::find(script->begin() + 1, script->end(), "'self'") == script->end()) script->push_back("'self'");
    for (auto source : script_sources) script->emplace_back(source);

    // Rejoined with "; " and single spaces, so the input's blanks and empty directives vanish.
    std::string out;
    for (const auto& directive : directives) {
        if (!out.empty()) out += "; ";
        for (std::size_t i = 0; i < directive.size(); ++i) {
            if (i) out += ' ';
            out += directive[i];
        }
    }
    return out;
}

std::expected<std::string, std::string> decompress(const File& file) {
    // Sized to the recorded size: Brotli fails rather than write past it, and a shorter result is
    // caught by the size check.
    std::string out(file.size, '\0');
    std::size_t size = out.size();
    auto result =
        BrotliDecoderDecompress(file.brotli.size(), file.brotli.data(), &size, reinterpret_cast<uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.size)
        return std::unexpected("The page " + std::string(file.key) + " cannot be decompressed.");
    return out;
}

std::expected<Answer, std::string> serve(const Table& table, std::string_view path, std::string_view policy) {
    // "/docs" tries /docs, /docs.html, /docs/index.html, then /index.html, so any unknown path
    // falls back to the index page.
    std::string name(path.starts_with('/') ? path.substr(1) : path);
    if (name.empty()) name = "index.html";
    const std::string candidates[] = {"/" + name, "/" + name + ".html", "/" + name + "/index.html", "/index.html"};
    const File* file = nullptr;
    for (const auto& key : candidates)
        if ((file = find(table, key))) break;
    if (!file) return std::unexpected("There is no page /index.html.");

    auto body = decompress(*file);
    if (!body) return std::unexpected(body.error());
    Answer answer{std::string(file->key), content_type(file->key), std::move(*body), std::nullopt};
    if (ends_with(file->key, ".html")) answer.policy = build_policy(policy, table.script_hashes);
    return answer;
}

}  // namespace quilby::pages
