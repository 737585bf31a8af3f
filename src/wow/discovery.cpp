#include "wow/discovery.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <new>
#include <set>
#include <unordered_set>
#include <utility>

#include "core/file_bytes.h"
#include "core/text.h"
#include "wow/wine_registry.h"

namespace quilby::wow {
namespace {

// The game's registry keys, in the order they are looked at: system.reg is
// HKEY_LOCAL_MACHINE, user.reg HKEY_CURRENT_USER.
struct RegistryFile {
    std::string_view name;
    std::vector<std::string_view> keys;
};

const std::array<RegistryFile, 2>& registry_files() {
    static const std::array<RegistryFile, 2> files{{
        {"system.reg",
         {"SOFTWARE\\WOW6432Node\\Blizzard Entertainment\\World of Warcraft",
          "SOFTWARE\\Blizzard Entertainment\\World of Warcraft"}},
        {"user.reg", {"SOFTWARE\\Blizzard Entertainment\\World of Warcraft"}},
    }};
    return files;
}

constexpr std::string_view kInstallPath = "InstallPath";
// Wine's registry files are tens of megabytes; a larger one is not read at all.
constexpr std::size_t kRegistryFileLimit = 512 * 1024 * 1024;

constexpr std::array<std::string_view, 6> kUsualFolders{
    "World of Warcraft",       "Program Files (x86)/World of Warcraft", "Program Files/World of Warcraft",
    "Games/World of Warcraft", "Battle.net/World of Warcraft",          "Blizzard/World of Warcraft",
};

// Follows links; any failure to look counts as no.
bool is_folder(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

std::string join(std::string_view base, std::string_view name) {
    std::string out(base);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

// Components as the system compares paths: repeated separators and "." parts don't count.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") out.push_back(part);
        start = end + 1;
    }
    return out;
}

bool same_path(std::string_view a, std::string_view b) {
    const bool a_absolute = !a.empty() && a[0] == '/';
    const bool b_absolute = !b.empty() && b[0] == '/';
    return a_absolute == b_absolute && components(a) == components(b);
}

// A drive's folder <prefix>/dosdevices/<x>: is what the game sees as X:\, which has no parent.
bool is_drive_folder(std::string_view path) {
    const auto parts = components(path);
    if (parts.size() < 2 || parts[parts.size() - 2] != "dosdevices") return false;
    const std::string_view name = parts.back();
    return name.size() == 2 && name[0] >= 'a' && name[0] <= 'z' && name[1] == ':';
}

// The leading part of the text that names the parent folder; nothing for "/", "" or a drive's
// folder.
std::optional<std::string> parent_text(std::string_view path) {
    if (is_drive_folder(path)) return std::nullopt;
    const auto trim_separators = [](std::string_view& s) {
        while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    };
    trim_separators(path);
    while (path.size() >= 2 && path.ends_with("/.")) {
        path.remove_suffix(1);
        trim_separators(path);
    }
    if (path.empty() || path == "/") return std::nullopt;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    std::string_view parent = path.substr(0, slash);
    trim_separators(parent);
    return parent.empty() ? std::string("/") : std::string(parent);
}

// The parent of a Windows path "X:\a\b" is "X:\a"; a drive root has none.
std::optional<std::string> windows_parent(std::string_view path) {
    const auto is_separator = [](char c) { return c == '\\' || c == '/'; };
    const std::size_t last = path.find_last_of("\\/");
    if (path.size() < 3 || path[1] != ':' || last == std::string_view::npos || last < 2) return std::nullopt;
    std::string_view parent = path.substr(0, last);
    while (parent.size() > 3 && is_separator(parent.back())) parent.remove_suffix(1);
    if (parent.size() == 2) return std::string(path.substr(0, 3));  // "X:" + its separator
    return std::string(parent);
}

bool marks_flavour(std::string_view name) { return (!name.empty() && name[0] == '_') || is_forever_name(name); }

GameFolder make_game_folder(std::string path) {
    GameFolder folder;
    folder.flavour = folder_name_text(path);
    folder.files = list_saved_files(path);
    folder.addon_version = installed_addon_version(path);
    folder.path = std::move(path);
    return folder;
}

// Forever flavours first, then folders with saved files, then folders with the addon.
void sort_folders(std::vector<GameFolder>& folders) {
    const auto rank = [](const GameFolder& f) {
        return std::array<bool, 3>{!is_forever_name(f.flavour), f.files.empty(), !f.addon_version.has_value()};
    };
    std::stable_sort(folders.begin(), folders.end(),
                     [&](const GameFolder& a, const GameFolder& b) { return rank(a) < rank(b); });
}

std::vector<std::string> registry_candidates(const std::string& prefix) {
    std::vector<std::string> out;
    for (const RegistryFile& file : registry_files()) {
        // Regular files only, so that a pipe in a registry file's place does not hold the
        // search; each file is read once, for all of its keys, and let go before the next.
        std::vector<std::optional<RegistryValue>> values;
        try {
            const auto bytes = read_whole_file(join(prefix, file.name), kRegistryFileLimit);
            if (!bytes) continue;
            std::vector<RegistryQuery> queries;
            for (std::string_view key : file.keys) queries.push_back({key, kInstallPath});
            values = read_registry_values(*bytes, queries);
        } catch (const std::bad_alloc&) {
            continue;  // a value that does not fit counts as missing, like a file too large to read
        }
        for (const auto& value : values) {
            if (!value) continue;
            const auto path = install_path_text(value->type, value->data);
            if (!path) continue;
            if (auto local = prefix_path(prefix, *path)) out.push_back(std::move(*local));
            if (const auto parent = windows_parent(*path)) {
                if (auto local = prefix_path(prefix, *parent)) out.push_back(std::move(*local));
            }
        }
    }
    return out;
}

std::vector<std::string> drive_candidates(const std::string& prefix) {
    std::vector<std::string> out;
    for (char letter = 'c'; letter <= 'z'; ++letter) {
        const std::string root = join(join(prefix, "dosdevices"), std::string{letter, ':', '/'});
        if (!is_folder(root)) continue;
        for (std::string_view folder : kUsualFolders) out.push_back(join_fixed_path(root, folder));
    }
    return out;
}

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// The names in a folder as the pattern <folder>/* gives them: hidden names left out, in byte
// order. Nothing for a folder that cannot be listed.
std::vector<std::string> entry_names(const std::string& folder) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
    if (!dir) return names;
    while (const dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    std::ranges::sort(names);
    return names;
}

class PrefixList {
public:
    // Takes the folder when it is a prefix not taken before by any path.
    void take(std::string folder) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
        if (!holds(folder, "system.reg") && !holds(folder, "dosdevices")) return;
        if (!seen_.emplace(st.st_dev, st.st_ino).second) return;
        prefixes_.push_back(std::move(folder));
    }
    // Takes each <folder>/*/<below> (each <folder>/* without below).
    void take_each(const std::string& folder, std::string_view below = {}) {
        for (const std::string& name : entry_names(folder)) {
            const std::string entry = join(folder, name);
            take(below.empty() ? entry : join(entry, below));
        }
    }
    std::vector<std::string> list() && { return std::move(prefixes_); }

private:
    static bool holds(const std::string& folder, std::string_view name) {
        struct stat st {};
        return ::lstat(join(folder, name).c_str(), &st) == 0;
    }

    std::vector<std::string> prefixes_;
    std::set<std::pair<dev_t, ino_t>> seen_;
};

// The user's Wine prefixes in the order the game is looked for in them, each folder once
// however many ways lead to it: $WINEPREFIX, ~/.wine, then the prefixes that the usual
// launchers keep, the folders of one place in byte order of their names.
std::vector<std::string> wine_prefixes() {
    PrefixList prefixes;
    // Wine refuses a relative one; stored, a path in it would name nothing once started elsewhere.
    if (auto prefix = environment("WINEPREFIX"); prefix && prefix->starts_with('/')) prefixes.take(std::move(*prefix));
    const std::optional<std::string> home = environment("HOME");
    if (!home) return std::move(prefixes).list();
    std::string data = environment("XDG_DATA_HOME").value_or("");
    if (!data.starts_with('/')) data = join(*home, ".local/share");  // a relative one counts as unset
    const std::string flatpak = join(*home, ".var/app");

    prefixes.take(join(*home, ".wine"));
    // Each <folder>/*/<below>, launcher after launcher.
    const std::pair<std::string, std::string_view> places[] = {
        {join(*home, "Games"), ""},  // Lutris
        // Steam's Proton, one prefix per game; ~/.steam/steam is usually a link to one of the
        // other Steam folders.
        {join(*home, ".steam/steam/steamapps/compatdata"), "pfx"},
        {join(data, "Steam/steamapps/compatdata"), "pfx"},
        {join(flatpak, "com.valvesoftware.Steam/.local/share/Steam/steamapps/compatdata"), "pfx"},
        {join(flatpak, "com.valvesoftware.Steam/data/Steam/steamapps/compatdata"), "pfx"},
        {join(data, "bottles/bottles"), ""},
        {join(flatpak, "com.usebottles.bottles/data/bottles/bottles"), ""},
        {join(data, "wineprefixes"), ""},  // winetricks
        {join(*home, "Games/Heroic/Prefixes"), ""},
        {join(*home, "Games/Heroic/Prefixes/default"), ""},
        {join(*home, ".PlayOnLinux/wineprefix"), ""},
    };
    for (const auto& [folder, below] : places) prefixes.take_each(folder, below);
    return std::move(prefixes).list();
}

}  // namespace

std::optional<std::string> install_path_text(unsigned type, std::string_view data) {
    if (type != kRegSz && type != kRegExpandSz && type != kRegMultiSz) return std::nullopt;
    std::string path = utf16le_text(data);
    while (!path.empty() && path.back() == '\0') path.pop_back();
    if (type == kRegMultiSz) std::replace(path.begin(), path.end(), '\0', '\n');
    while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    return path;
}

bool has_game_data_folder(const std::string& folder) {
    return is_folder(join_fixed_names(folder, {"WTF"})) || is_folder(join_fixed_names(folder, {"Interface"}));
}

std::string folder_name_text(std::string_view path) {
    const auto parts = components(path);
    if (parts.empty() || parts.back() == "..") return std::string();
    return text::lossy_utf8(parts.back());
}

bool is_forever_name(std::string_view name) {
    return text::to_lower(text::lossy_utf8(name)).find("forever") != std::string::npos;
}

std::optional<GameFolder> first_forever_folder(std::vector<GameFolder> folders) {
    const auto it =
        std::find_if(folders.begin(), folders.end(), [](const GameFolder& f) { return is_forever_name(f.flavour); });
    if (it == folders.end()) return std::nullopt;
    return std::move(*it);
}

std::vector<GameFolder> game_folders_in(const std::string& root) {
    std::vector<GameFolder> found;
    // The pick may lie inside a flavour folder, e.g. its Interface/AddOns/QuilbyLedger.
    std::optional<std::string> folder = root;
    for (int level = 0; level < 5 && folder; ++level) {
        if (has_game_data_folder(*folder) && marks_flavour(folder_name_text(*folder))) {
            found.push_back(make_game_folder(std::move(*folder)));
            return found;
        }
        folder = parent_text(*folder);
    }

    std::unique_ptr<DIR, DirCloser> dir(opendir(root.c_str()));
    if (!dir) return found;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string entry_path = join(root, name);
        if (!is_folder(entry_path) || !marks_flavour(text::lossy_utf8(name)) || !has_game_data_folder(entry_path)) {
            continue;
        }
        found.push_back(make_game_folder(join(root, name)));
    }
    sort_folders(found);
    return found;
}

std::vector<GameFolder> find_game_folders() {
    // Each prefix is a computer of its own; the candidates of all of them are searched as one.
    std::vector<std::string> candidates;
    for (const std::string& prefix : wine_prefixes()) {
        std::ranges::move(registry_candidates(prefix), std::back_inserter(candidates));
        std::ranges::move(drive_candidates(prefix), std::back_inserter(candidates));
    }
    std::erase_if(candidates, [](const std::string& c) { return !is_folder(c); });
    const auto repeat = std::unique(candidates.begin(), candidates.end(), same_path);
    candidates.erase(repeat, candidates.end());

    std::vector<GameFolder> found;
    std::unordered_set<std::string> taken;
    for (const std::string& candidate : candidates) {
        for (GameFolder& folder : game_folders_in(candidate)) {
            if (!path_can_be_kept(folder.path)) continue;
            if (taken.insert(text::to_lower(folder.path)).second) found.push_back(std::move(folder));
        }
    }
    sort_folders(found);
    return found;
}

bool path_can_be_kept(std::string_view path) { return text::is_valid_utf8(path); }

std::vector<GameFolder> find_game_job() { return find_game_folders(); }

}  // namespace quilby::wow
