// The log-in autostart entry: an XDG autostart desktop entry that starts this program with
// --hidden when the user logs in.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quilby {

class AutostartEntry {
public:
    // entry_file: the .desktop file to manage; program: the executable it starts.
    AutostartEntry(std::filesystem::path entry_file, std::filesystem::path program);

    // <XDG config folder>/autostart/app.quilby.sync.desktop, starting this process's own executable.
    static std::expected<AutostartEntry, std::string> for_this_program();

    // Enabled: the file exists and does not say Hidden=true.
    std::expected<bool, std::string> is_enabled() const;
    std::expected<void, std::string> enable() const;
    // Removes the file; a missing file is no error.
    std::expected<void, std::string> disable() const;

    const std::filesystem::path& entry_file() const { return entry_file_; }

    // The Exec value as written into the file (desktop-entry quoting and escaping).
    static std::expected<std::string, std::string> exec_value(const std::filesystem::path& program);

private:
    std::filesystem::path entry_file_;
    std::filesystem::path program_;
};

}  // namespace quilby
