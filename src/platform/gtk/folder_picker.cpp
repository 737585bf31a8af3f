/*
 * Shows a native select-folder dialog on the event loop and hands the chosen path, or nullopt, to
 * the callback. pick may run on any thread: it posts open_dialog, which gives the heap-held
 * callback as raw data to the response handler. The handler takes it back into a unique_ptr, so it
 * is deleted once the dialog answers.
 */
#include "platform/gtk/folder_picker.h"

#include <gtk/gtk.h>

#include <memory>

#include "platform/gtk/event_loop.h"

namespace quilby {
namespace {

// Opens the dialog; runs on the event loop. chosen runs when the dialog closes.
void open_dialog(const std::string& title, std::unique_ptr<FolderPicker::Chosen> chosen) {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         // Takes back ownership of the callback released at connect time, so it is
                         // freed after it runs.
                         std::unique_ptr<FolderPicker::Chosen> chosen(static_cast<FolderPicker::Chosen*>(data));
                         std::optional<std::string> folder;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             // NULL when the choice is not a local path.
                             if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                                 folder = name;
                                 g_free(name);
                             }
                         }
                         // The path was already copied, so the dialog is let go before chosen
                         // runs.
                         g_object_unref(dialog);
                         (*chosen)(std::move(folder));
                     }),
                     chosen.release());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void FolderPicker::pick(const std::string& title, Chosen chosen) const {
    event_loop::post([title, chosen = std::move(chosen)]() mutable {
        open_dialog(title, std::make_unique<Chosen>(std::move(chosen)));
    });
}

}  // namespace quilby
