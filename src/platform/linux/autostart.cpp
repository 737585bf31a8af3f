#include "platform/linux/autostart.h"

#include <glib.h>

#include <cstdlib>
#include <memory>
#include <system_error>

#include "core/text.h"
#include "core/xdg.h"

namespace quilby {
namespace {

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct KeyFileFree {
    void operator()(GKeyFile* k) const { g_key_file_free(k); }
};

std::string error_text(GError* error) {
    std::unique_ptr<GError, GErrorFree> owned(error);
    return owned ? owned->message : "unknown error";
}

// One argument quoted for an Exec key: double quotes, with the characters that stay special
// inside them escaped.
std::string quote_argument(std::string_view arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The escapes of a desktop-entry string value; in_exec adds %%, since Exec gives % a meaning
// of its own.
std::expected<std::string, std::string> escape_value(std::string_view value, bool in_exec) {
    std::string out;
    for (unsigned char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '%':
                out += in_exec ? "%%" : "%";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    return std::unexpected(std::string("the program's path holds a control character"));
                }
                out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

AutostartEntry::AutostartEntry(std::filesystem::path entry_file, std::filesystem::path program)
    : entry_file_(std::move(entry_file)), program_(std::move(program)) {}

std::expected<AutostartEntry, std::string> AutostartEntry::for_this_program() {
    auto config = xdg_config_home();
    if (!config) return std::unexpected(config.error());
    std::error_code ec;
    auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("cannot find this program's path: " + ec.message());
    return AutostartEntry(*config / "autostart" / "app.quilby.sync.desktop", std::move(program));
}

std::expected<std::string, std::string> AutostartEntry::exec_value(const std::filesystem::path& program) {
    const std::string& path = program.native();
    // Desktop entries are UTF-8; a path that is not cannot be written into one faithfully.
    if (!text::is_valid_utf8(path)) {
        return std::unexpected(std::string("the program's path is not valid UTF-8"));
    }
    return escape_value(quote_argument(path) + " --hidden", true);
}

std::expected<bool, std::string> AutostartEntry::is_enabled() const {
    std::error_code ec;
    const auto status = std::filesystem::status(entry_file_, ec);
    if (ec && status.type() != std::filesystem::file_type::not_found) {
        return std::unexpected("cannot read the autostart entry: " + ec.message());
    }
    if (status.type() != std::filesystem::file_type::regular) return false;

    std::unique_ptr<GKeyFile, KeyFileFree> keys(g_key_file_new());
    // An entry that cannot be parsed still exists, and a session would still try it.
    if (!g_key_file_load_from_file(keys.get(), entry_file_.c_str(), G_KEY_FILE_NONE, nullptr)) return true;
    GError* error = nullptr;
    const gboolean hidden = g_key_file_get_boolean(keys.get(), "Desktop Entry", "Hidden", &error);
    if (error) {
        g_error_free(error);
        return true;
    }
    return !hidden;
}

std::expected<void, std::string> AutostartEntry::enable() const {
    auto exec = exec_value(program_);
    if (!exec) return std::unexpected(exec.error());
    // The entry stays in the user's folder when the program is removed; TryExec makes the
    // session skip it then, instead of trying to start a missing file at every log-in.
    auto try_exec = escape_value(program_.native(), false);
    if (!try_exec) return std::unexpected(try_exec.error());
    const std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=quilby Sync\n"
        "Comment=Sends your quilby Ledger addon file to quilby.app after you play.\n"
        "TryExec=" +
        *try_exec +
        "\n"
        "Exec=" +
        *exec +
        "\n"
        "Terminal=false\n";
    std::error_code ec;
    std::filesystem::create_directories(entry_file_.parent_path(), ec);
    if (ec) return std::unexpected("cannot create the autostart folder: " + ec.message());
    GError* error = nullptr;
    if (!g_file_set_contents_full(entry_file_.c_str(), text.data(), static_cast<gssize>(text.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0644, &error)) {
        return std::unexpected("cannot write the autostart entry: " + error_text(error));
    }
    return {};
}

std::expected<void, std::string> AutostartEntry::disable() const {
    std::error_code ec;
    std::filesystem::remove(entry_file_, ec);
    if (ec) return std::unexpected("cannot remove the autostart entry: " + ec.message());
    return {};
}

}  // namespace quilby
