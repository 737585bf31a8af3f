// The folder-picker dialog (GtkFileChooserNative, select-folder).
#pragma once

#include <optional>
#include <string>

namespace quilby {

class FolderPicker {
public:
    // Shows a dialog with this title and no owner window, and blocks the calling thread until
    // the user chose a folder (its path as UTF-8 text, invalid bytes replaced) or closed the
    // dialog (nullopt). The dialog runs on the event loop, which keeps serving other events.
    std::optional<std::string> pick(const std::string& title) const;
};

}  // namespace quilby
