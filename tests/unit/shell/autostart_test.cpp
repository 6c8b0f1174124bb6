#include "shell/autostart.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace pellora::shell {
namespace {

TEST(AutostartTest, EntryLivesInTheUsersConfigDirectory) {
    struct Case {
        const char* config_home;
        const char* home;
        const char* path;
    };
    const Case cases[] = {
        {"/home/ann/.cfg", "/home/ann", "/home/ann/.cfg/autostart/org.pellora.client.desktop"},
        {nullptr, "/home/ann", "/home/ann/.config/autostart/org.pellora.client.desktop"},
        {"relative/cfg", "/home/ann", "/home/ann/.config/autostart/org.pellora.client.desktop"},
        {"", "/home/ann", "/home/ann/.config/autostart/org.pellora.client.desktop"},
        {nullptr, nullptr, ""},
        {nullptr, "home", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(autostart_entry_path(c.config_home, c.home).string(), c.path) << c.path;
}

class AutostartFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pellora-autostart-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path entry() const { return autostart_entry_path((dir_ / "config").c_str(), nullptr); }

    std::filesystem::path dir_;
};

// The desktop reads the entry back as the very program, whatever its path holds.
TEST_F(AutostartFileTest, TheDesktopStartsTheProgramItNames) {
    // The desktop refuses an entry whose program does not exist.
    for (const char* place : {"bin", "My Apps", R"(a"b`c$d\e)"}) {
        const std::string program = (dir_ / place / "pellora").string();
        std::filesystem::create_directories(dir_ / place);
        std::ofstream(program) << "#!/bin/sh\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        ASSERT_TRUE(set_autostart_entry(entry(), true, program)) << program;
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
        ASSERT_NE(info, nullptr) << program;
        gchar** argv = nullptr;
        ASSERT_TRUE(g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), nullptr, &argv, nullptr)) << program;
        EXPECT_EQ(std::string(argv[0]), program);
        EXPECT_EQ(argv[1], nullptr);
        EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Pellora");
        g_strfreev(argv);
        g_object_unref(info);
    }
}

TEST_F(AutostartFileTest, WrittenReplacedAndRemoved) {
    ASSERT_TRUE(set_autostart_entry(entry(), true, "/old/pellora"));
    ASSERT_TRUE(set_autostart_entry(entry(), true, "/new/pellora"));
    std::ifstream in(entry());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Exec=\"/new/pellora\""), std::string::npos) << text;
    EXPECT_EQ(text.find("/old/"), std::string::npos);
    EXPECT_EQ(std::filesystem::status(entry().parent_path()).permissions() & std::filesystem::perms::others_all,
              std::filesystem::perms::none);

    ASSERT_TRUE(set_autostart_entry(entry(), false, "/new/pellora"));
    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_TRUE(set_autostart_entry(entry(), false, "/new/pellora")) << "a missing entry is already removed";
}

TEST_F(AutostartFileTest, FailuresSayWhy) {
    std::ofstream(dir_ / "config") << "a file where the directory should be";
    const auto written = set_autostart_entry(entry(), true, "/usr/bin/pellora");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message().rfind("Cannot write the autostart entry: ", 0), 0u) << written.error().message();

    EXPECT_EQ(set_autostart_entry({}, true, "/usr/bin/pellora").error().message(),
              "Cannot write the autostart entry: no configuration directory");
    for (const char* program : {"/usr/bin/pel\nlora", "/opt/100%/pellora"}) {
        const auto refused = set_autostart_entry(entry(), true, program);
        ASSERT_FALSE(refused) << program;
        EXPECT_EQ(refused.error().message(), "Cannot write the autostart entry: the program's path cannot be written");
    }
}

}  // namespace
}  // namespace pellora::shell
