// ctest: lock=x11
#include "platform/gtk/folder_picker.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <set>
#include <thread>
#include <vector>

#include "platform/gtk/event_loop.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace quilby {
namespace {

constexpr const char* kTitle = "Choose your World of Warcraft folder";

// The dialog windows that the picker shows (GTK's own chooser dialog when no portal is used).
std::vector<GtkWidget*> shown_dialogs() {
    std::vector<GtkWidget*> found;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        auto* window = GTK_WINDOW(w->data);
        if (gtk_widget_get_visible(GTK_WIDGET(window)) && g_strcmp0(gtk_window_get_title(window), kTitle) == 0) {
            found.push_back(GTK_WIDGET(window));
        }
    }
    g_list_free(windows);
    return found;
}

GtkWidget* shown_dialog() {
    const auto dialogs = shown_dialogs();
    return dialogs.empty() ? nullptr : dialogs.back();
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

    // Asks from another thread, as any caller may; this thread runs the loop and plays the user.
    std::optional<std::string> pick_and_answer(const std::filesystem::path& folder, int response) {
        FolderPicker picker;
        Picked picked;
        std::thread([&] { picker.pick(kTitle, picked.chosen()); }).join();  // returns at once
        GtkWidget* dialog = wait_for_dialog();
        EXPECT_NE(dialog, nullptr);
        if (!dialog) return "<no dialog>";
        EXPECT_TRUE(GTK_IS_FILE_CHOOSER(dialog));
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr) << "no owner window";
        EXPECT_EQ(picked.answers, 0) << "no answer before the user's";
        answer(dialog, folder, response);
        EXPECT_TRUE(test::pump_until([&] { return picked.answers > 0; }));
        EXPECT_EQ(picked.answers, 1);
        EXPECT_TRUE(picked.on_loop) << "the answer comes on the event loop";
        return picked.folder;
    }

    struct Picked {
        int answers = 0;
        bool on_loop = false;
        std::optional<std::string> folder;
        FolderPicker::Chosen chosen() {
            return [this](std::optional<std::string> f) {
                ++answers;
                on_loop = event_loop::on_loop_thread();
                folder = std::move(f);
            };
        }
    };
};

// The path comes back in the bytes that name the folder, so that one whose name is no UTF-8
// text is still the folder that was chosen.
TEST_F(FolderPickerTest, ChosenFolderComesBackAsItsPath) {
    for (const char* name : {"World of Warcraft", "W\xc3\xb6rld \"q\" \xe2\x9c\x93", "bad\xff"}) {
        SCOPED_TRACE(name);
        test::TempDir dir;
        std::filesystem::create_directories(dir / name);
        EXPECT_EQ(pick_and_answer(dir / name, GTK_RESPONSE_ACCEPT), (dir / name).string());
    }
}

TEST_F(FolderPickerTest, CancelledOrClosedDialogGivesNothing) {
    test::TempDir dir;
    for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT}) {
        SCOPED_TRACE(response);
        EXPECT_EQ(pick_and_answer(dir.path(), response), std::nullopt);
        EXPECT_EQ(shown_dialog(), nullptr) << "the dialog is gone";
    }
}

TEST_F(FolderPickerTest, TwoPicksOpenTwoDialogsEachWithItsOwnAnswer) {
    test::TempDir dir;
    FolderPicker picker;
    Picked first;
    Picked second;
    picker.pick(kTitle, first.chosen());  // on the loop thread too, it does not wait for the user
    picker.pick(kTitle, second.chosen());
    ASSERT_TRUE(test::pump_until([] { return shown_dialogs().size() == 2; }));
    EXPECT_EQ(first.answers + second.answers, 0);

    const auto dialogs = shown_dialogs();
    answer(dialogs[0], dir.path(), GTK_RESPONSE_ACCEPT);
    answer(dialogs[1], {}, GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(test::pump_until([&] { return first.answers + second.answers == 2; }));
    EXPECT_EQ(first.answers, 1);
    EXPECT_EQ(second.answers, 1);
    // Which dialog GTK lists first is its own affair; each pick got one of the two answers.
    EXPECT_EQ(std::set<std::optional<std::string>>({first.folder, second.folder}),
              std::set<std::optional<std::string>>({dir.path().string(), std::nullopt}));
}

}  // namespace
}  // namespace quilby
