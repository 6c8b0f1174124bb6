// The registration as the desktop sees it afterwards: the user's applications directory and
// mimeapps.list, read back by xdg-mime and desktop-file-validate. This test program plays the pellora
// that registers itself.
#include "desktop/scheme_registration.hpp"

#include "process_fixture.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace pellora::desktop {
namespace {

using testing_support::TempDir;
using testing_support::read_file;
using testing_support::write_file;

std::string self() { return std::filesystem::canonical("/proc/self/exe").string(); }

std::string desktop_file(const std::string& exec) {
    return "[Desktop Entry]\nType=Application\nName=Pellora\nExec=" + exec +
           " %u\nMimeType=x-scheme-handler/pellora;\n";
}

class SchemeRegistrationTest : public ::testing::Test {
protected:
    std::vector<std::string> environment() const {
        return {"HOME=" + home_, "XDG_DATA_HOME=" + data_, "XDG_CONFIG_HOME=" + config_, "XDG_DATA_DIRS=" + system_,
                "PATH=/usr/bin:/bin"};
    }

    // In a fresh child, so GIO reads this case's directories.
    std::string registered() const {
        return testing_support::in_child([this] {
            for (const auto& variable : environment()) ::putenv(::strdup(variable.c_str()));
            switch (register_scheme_handler()) {
                case SchemeRegistration::Installed: return std::string("installed");
                case SchemeRegistration::Kept: return std::string("kept");
                case SchemeRegistration::Registered: return std::string("registered");
                case SchemeRegistration::Failed: return std::string("failed");
            }
            return std::string("?");
        });
    }

    std::string run(const std::vector<std::string>& argv) const {
        return testing_support::run_program_as({::getuid(), ::getgid()}, argv, environment(), false).standard_output;
    }

    // GIO passes over a desktop file whose program is missing: the other Pellora has to exist.
    std::string other_pellora() const {
        std::filesystem::create_directories(dir_ / "usr/bin");
        write_file(dir_ / "usr/bin/pellora", "#!/bin/sh\n", 0755);
        return dir_ / "usr/bin/pellora";
    }

    void install_system_pellora(const std::string& exec) const {
        std::filesystem::create_directories(system_ + "/applications");
        write_file(system_ + "/applications/org.pellora.client.desktop", desktop_file(exec), 0644);
        // As the package's trigger or the install does: the desktop finds handlers through this cache.
        run({"/usr/bin/update-desktop-database", system_ + "/applications"});
    }

    TempDir dir_;
    const std::string home_ = dir_ / "home";
    const std::string data_ = dir_ / "data";
    const std::string config_ = dir_ / "config";
    const std::string system_ = dir_ / "system";
    const std::string local_file_ = data_ + "/applications/org.pellora.client.local.desktop";
    const std::string mimeapps_ = config_ + "/mimeapps.list";
};

TEST_F(SchemeRegistrationTest, AProgramOutsideTheInstallBecomesTheUsersHandlerOfPelloraLinks) {
    std::filesystem::create_directories(config_);
    write_file(mimeapps_, "[Default Applications]\ntext/html=browser.desktop\n", 0644);

    EXPECT_EQ(registered(), "registered");
    EXPECT_EQ(run({"/usr/bin/xdg-mime", "query", "default", "x-scheme-handler/pellora"}),
              "org.pellora.client.local.desktop\n");
    EXPECT_NE(read_file(local_file_).find("Exec=" + self() + " %u\n"), std::string::npos) << read_file(local_file_);
    const auto validation = testing_support::run_program_as({::getuid(), ::getgid()},
                                                            {"/usr/bin/desktop-file-validate", local_file_},
                                                            environment(), false);
    EXPECT_EQ(validation.status, 0) << validation.standard_output;
    EXPECT_EQ(validation.standard_output, "");
    // The user's other choices stay.
    EXPECT_NE(read_file(mimeapps_).find("text/html=browser.desktop"), std::string::npos) << read_file(mimeapps_);

    EXPECT_EQ(registered(), "kept") << "a second start finds itself registered";
}

TEST_F(SchemeRegistrationTest, AnInstalledPelloraIsNeverOverwritten) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string outcome;
    };
    const Case cases[] = {
        {"this program is the installed one", [&] { install_system_pellora(self()); }, "installed"},
        {"another, installed Pellora handles the links", [&] { install_system_pellora(other_pellora()); }, "kept"},
        {"the user chose the installed Pellora over an old local registration",
         [&] {
             install_system_pellora(other_pellora());
             std::filesystem::create_directories(data_ + "/applications");
             write_file(local_file_, desktop_file(self()), 0644);
             std::filesystem::create_directories(config_);
             write_file(mimeapps_, "[Default Applications]\nx-scheme-handler/pellora=org.pellora.client.desktop\n", 0644);
         },
         "kept"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(data_);
        std::filesystem::remove_all(config_);
        std::filesystem::remove_all(system_);
        c.arrange();
        const std::string local_before = read_file(local_file_), mimeapps_before = read_file(mimeapps_);
        EXPECT_EQ(registered(), c.outcome) << c.name;
        EXPECT_EQ(read_file(local_file_), local_before) << c.name;
        EXPECT_EQ(read_file(mimeapps_), mimeapps_before) << c.name;
    }
}

TEST_F(SchemeRegistrationTest, AnOldLocalRegistrationIsTakenOverByThisProgram) {
    std::filesystem::create_directories(data_ + "/applications");
    write_file(local_file_, desktop_file("/old/build/pellora"), 0644);
    std::filesystem::create_directories(config_);
    write_file(mimeapps_, "[Default Applications]\nx-scheme-handler/pellora=org.pellora.client.local.desktop\n", 0644);

    EXPECT_EQ(registered(), "registered");
    EXPECT_EQ(run({"/usr/bin/xdg-mime", "query", "default", "x-scheme-handler/pellora"}),
              "org.pellora.client.local.desktop\n");
    EXPECT_NE(read_file(local_file_).find(self()), std::string::npos) << read_file(local_file_);
}

// A build tree may live anywhere: whatever its path, the Exec line names exactly that program to
// GIO's parser and to desktop-file-validate.
TEST(DesktopExecLineTest, NamesTheProgramWhateverItsPath) {
    const TempDir dir;
    const std::string names[] = {"plain/pellora", "my builds/pellora", "it's/pellora", "a\"b/pellora",
                                 "$HOME/pellora", "back\\slash/pellora", "semi;colon/pellora"};
    for (const std::string& name : names) {
        const std::string program = dir / name;
        std::filesystem::create_directories(std::filesystem::path(program).parent_path());
        write_file(program, "#!/bin/sh\n", 0755);
        const std::string file = dir / "check.desktop";
        std::unique_ptr<GKeyFile, decltype(&g_key_file_unref)> keys(g_key_file_new(), &g_key_file_unref);
        g_key_file_set_string(keys.get(), "Desktop Entry", "Type", "Application");
        g_key_file_set_string(keys.get(), "Desktop Entry", "Name", "Pellora");
        g_key_file_set_string(keys.get(), "Desktop Entry", "Exec", desktop_exec_line(program).c_str());
        ASSERT_TRUE(g_key_file_save_to_file(keys.get(), file.c_str(), nullptr));

        std::unique_ptr<GDesktopAppInfo, decltype(&g_object_unref)> info(
            g_desktop_app_info_new_from_filename(file.c_str()), &g_object_unref);
        ASSERT_TRUE(info) << name << ": GIO refused " << read_file(file);
        gchar** argv = nullptr;
        ASSERT_TRUE(g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info.get())), nullptr, &argv, nullptr));
        const std::string parsed = argv[0];
        g_strfreev(argv);
        EXPECT_EQ(parsed, program) << name;
        const auto validation = testing_support::run_program_as({::getuid(), ::getgid()},
                                                                {"/usr/bin/desktop-file-validate", file}, {}, false);
        EXPECT_EQ(validation.standard_output, "") << name;
    }
}

}  // namespace
}  // namespace pellora::desktop
