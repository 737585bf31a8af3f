#include "platform/gtk/folder_picker.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "core/text.h"
#include "platform/gtk/event_loop.h"

namespace quilby {
namespace {

using Answer = std::promise<std::optional<std::string>>;

// Opens the dialog; runs on the event loop. The answer is given when the dialog closes.
void open_dialog(const std::string& title, std::unique_ptr<Answer> answer) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
                         std::optional<std::string> folder;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             // NULL when the choice is not a local path.
                             if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                                 folder = text::lossy_utf8(name);
                                 g_free(name);
                             }
                         }
                         answer->set_value(std::move(folder));
                         g_object_unref(dialog);
                     }),
                     answer.release());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

std::optional<std::string> FolderPicker::pick(const std::string& title) const {
    auto answer = std::make_unique<Answer>();
    auto result = answer->get_future();
    try {
        event_loop::call([&] { open_dialog(title, std::move(answer)); });
    } catch (const std::future_error&) {
        return std::nullopt;  // the loop ended before the dialog could open
    }
    if (event_loop::on_loop_thread()) {
        // Called on the loop itself: keep serving it here until the dialog closes.
        while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            g_main_context_iteration(nullptr, TRUE);
        }
    }
    return result.get();
}

}  // namespace quilby
