// The folder-picker dialog (GtkFileChooserNative, select-folder).
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quilby {

class FolderPicker {
public:
    using Chosen = std::function<void(std::optional<std::string> folder)>;

    // Shows a dialog with this title and no owner window and returns at once; no thread waits
    // while the user looks. chosen runs on the event loop when the user chose a folder (its path
    // as the bytes that name it, UTF-8 or not) or closed the dialog (nullopt). Any thread.
    void pick(const std::string& title, Chosen chosen) const;
};

}  // namespace quilby
