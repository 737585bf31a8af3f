// ctest: lock=x11
#include "platform/gtk/folder_picker.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <future>

#include "platform/gtk/event_loop.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace quilby {
namespace {

constexpr const char* kTitle = "Choose your World of Warcraft folder";

// The dialog window that the picker shows (GTK's own chooser dialog when no portal is used).
GtkWidget* shown_dialog() {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        auto* window = GTK_WINDOW(w->data);
        if (gtk_widget_get_visible(GTK_WIDGET(window)) && g_strcmp0(gtk_window_get_title(window), kTitle) == 0) {
            found = GTK_WIDGET(window);
        }
    }
    g_list_free(windows);
    return found;
}

GtkWidget* wait_for_dialog() {
    GtkWidget* dialog = nullptr;
    test::pump_until([&] { return (dialog = shown_dialog()) != nullptr; });
    return dialog;
}

// What the user does in the dialog: optionally go to a folder, then answer.
void answer(GtkWidget* dialog, const std::filesystem::path& folder, int response) {
    if (!folder.empty()) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
        test::pump_until([&] {
            gchar* now = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
            const bool there = now && folder == now;
            g_free(now);
            return there;
        });
    }
    gtk_dialog_response(GTK_DIALOG(dialog), response);
}

class FolderPickerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gtk_init(nullptr, nullptr);
        event_loop::bind_to_this_thread();
    }

    // Picks from a worker thread, as the command task does, while this thread runs the loop.
    std::optional<std::string> pick_from_worker(const std::filesystem::path& folder, int response) {
        FolderPicker picker;
        auto result = std::async(std::launch::async, [&] { return picker.pick(kTitle); });
        GtkWidget* dialog = wait_for_dialog();
        EXPECT_NE(dialog, nullptr);
        if (!dialog) return "<no dialog>";
        EXPECT_TRUE(GTK_IS_FILE_CHOOSER(dialog));
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr) << "no owner window";
        EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the caller waits";
        answer(dialog, folder, response);
        EXPECT_TRUE(test::pump_until(
            [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return result.get();
    }
};

TEST_F(FolderPickerTest, ChosenFolderComesBackAsText) {
    struct Case {
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {"World of Warcraft", "World of Warcraft"},
        {"W\xc3\xb6rld \"q\" \xe2\x9c\x93", "W\xc3\xb6rld \"q\" \xe2\x9c\x93"},
        {"bad\xff" "byte", "bad\xef\xbf\xbd" "byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::TempDir dir;
        std::filesystem::create_directories(dir / c.name);
        EXPECT_EQ(pick_from_worker(dir / c.name, GTK_RESPONSE_ACCEPT), dir.path().string() + "/" + c.text);
    }
}

TEST_F(FolderPickerTest, CancelledOrClosedDialogGivesNothing) {
    test::TempDir dir;
    for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT}) {
        SCOPED_TRACE(response);
        EXPECT_EQ(pick_from_worker(dir.path(), response), std::nullopt);
        EXPECT_EQ(shown_dialog(), nullptr) << "the dialog is gone";
    }
}

TEST_F(FolderPickerTest, OnTheLoopThreadItKeepsTheLoopRunning) {
    test::TempDir dir;
    struct Step {
        std::filesystem::path folder;
        bool answered = false;
    } step{dir.path()};
    // Answered from the loop that pick() keeps running: go to the folder, then, once the
    // dialog is there, accept.
    g_timeout_add(20, +[](gpointer data) -> gboolean {
        auto* s = static_cast<Step*>(data);
        GtkWidget* dialog = shown_dialog();
        if (!dialog) return G_SOURCE_CONTINUE;
        gchar* now = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
        const bool there = now && s->folder == now;
        g_free(now);
        if (!there) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), s->folder.c_str());
            return G_SOURCE_CONTINUE;
        }
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        s->answered = true;
        return G_SOURCE_REMOVE;
    }, &step);
    FolderPicker picker;
    EXPECT_EQ(picker.pick(kTitle), dir.path().string());
    EXPECT_TRUE(step.answered);
}

}  // namespace
}  // namespace quilby
