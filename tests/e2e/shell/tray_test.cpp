#include "shell_test_support.hpp"
#include "tray/tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace pellora::tray {
namespace {

struct RecordingSink : commands::EventSink {
    void emit(std::string_view event, nlohmann::json payload) override {
        events.emplace_back(std::string(event), payload.dump());
    }
    std::vector<std::pair<std::string, std::string>> events;
};

TEST(TrayTest, MenuItemsInOrderEachEmitOrAct) {
    shell::testing_support::ensure_gtk();
    auto sink = std::make_shared<RecordingSink>();
    int shown = 0, quit = 0;
    auto icon = setup_tray({[&] { ++shown; }, [&] { ++quit; }, sink});
    ASSERT_TRUE(icon) << icon.error().message();
    EXPECT_STREQ(app_indicator_get_title((*icon)->indicator()), "Pellora - Disconnected");
    EXPECT_EQ(app_indicator_get_menu((*icon)->indicator()), (*icon)->menu());

    // The image is a real PNG the desktop user's tray host can read.
    const std::string directory = (*icon)->icon_directory();
    ASSERT_FALSE(directory.empty());
    EXPECT_STREQ(app_indicator_get_icon_theme_path((*icon)->indicator()), directory.c_str());
    EXPECT_STREQ(app_indicator_get_icon((*icon)->indicator()), "icon");
    GdkPixbuf* image = gdk_pixbuf_new_from_file((directory + "/icon.png").c_str(), nullptr);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(image), 64);
    g_object_unref(image);
    struct stat info {};
    ASSERT_EQ(::stat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);

    GList* children = gtk_container_get_children(GTK_CONTAINER((*icon)->menu()));
    std::vector<GtkMenuItem*> items;
    std::vector<std::string> labels;
    for (GList* child = children; child; child = child->next) {
        items.push_back(GTK_MENU_ITEM(child->data));
        labels.emplace_back(gtk_menu_item_get_label(items.back()));
        EXPECT_TRUE(gtk_widget_is_sensitive(GTK_WIDGET(child->data)));
    }
    g_list_free(children);
    ASSERT_EQ(labels, (std::vector<std::string>{"Show Window", "Connect", "Disconnect", "Quit"}));

    struct Step {
        int item;
        int shown, quit;
        std::vector<std::pair<std::string, std::string>> events;
    };
    const Step steps[] = {
        {0, 1, 0, {}},
        {1, 1, 0, {{"tray-connect", "null"}}},
        {2, 1, 0, {{"tray-connect", "null"}, {"tray-disconnect", "null"}}},
        {3, 1, 1, {{"tray-connect", "null"}, {"tray-disconnect", "null"}}},
    };
    for (const auto& step : steps) {
        gtk_menu_item_activate(items[step.item]);
        EXPECT_EQ(shown, step.shown) << labels[step.item];
        EXPECT_EQ(quit, step.quit) << labels[step.item];
        EXPECT_EQ(sink->events, step.events) << labels[step.item];
    }
    (*icon)->on_menu_item("unknown");
    EXPECT_EQ(sink->events.size(), 2u);

    icon->reset();
    EXPECT_FALSE(g_file_test(directory.c_str(), G_FILE_TEST_EXISTS)) << "the image directory outlived the icon";
}

// A window killed outright leaves its image directory behind; the next tray clears it and keeps its
// own in the user's runtime directory, not in the shared /tmp.
TEST(TrayTest, ImageLivesInTheRuntimeDirectoryAndALeftoverOneIsCleared) {
    // A runtime directory of this test's own, named before GLib first reads it.
    std::string runtime_dir = "/tmp/pellora-tray-test-XXXXXX";
    ASSERT_NE(g_mkdtemp(runtime_dir.data()), nullptr);
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    shell::testing_support::ensure_gtk();
    ASSERT_EQ(std::string(g_get_user_runtime_dir()), runtime_dir);
    const std::string leftover = runtime_dir + "/pellora-tray-Left0v";
    ASSERT_EQ(g_mkdir_with_parents(leftover.c_str(), 0755), 0);
    ASSERT_TRUE(g_file_set_contents((leftover + "/icon.png").c_str(), "png", 3, nullptr));
    const std::string unrelated = runtime_dir + "/pellora-other";
    ASSERT_EQ(g_mkdir_with_parents(unrelated.c_str(), 0700), 0);

    auto icon = setup_tray({[] {}, [] {}, std::make_shared<RecordingSink>()});
    ASSERT_TRUE(icon) << icon.error().message();
    const std::string directory = (*icon)->icon_directory();
    EXPECT_EQ(directory.rfind(runtime_dir + "/pellora-tray-", 0), 0u) << directory;
    EXPECT_FALSE(g_file_test(leftover.c_str(), G_FILE_TEST_EXISTS)) << "the leftover directory is still there";
    EXPECT_TRUE(g_file_test(unrelated.c_str(), G_FILE_TEST_IS_DIR)) << "a directory not the tray's was removed";
    icon->reset();
    ::rmdir(unrelated.c_str());
    ::rmdir(runtime_dir.c_str());
}

}  // namespace
}  // namespace pellora::tray
