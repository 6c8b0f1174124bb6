#include "shell_test_support.hpp"
#include "tray/tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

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

}  // namespace
}  // namespace pellora::tray
