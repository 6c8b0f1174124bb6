#include "private_namespaces.hpp"
#include "process_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <filesystem>
#include <functional>

namespace pellora {
namespace {

using testing_support::Identity;
using testing_support::TempDir;

using testing_support::installed_core;
using testing_support::installed_program;

constexpr Identity nobody{65534, 65534};

// The built program launched by uid 65534 with a recording pkexec first on PATH. Each case runs in
// a mount namespace of its own with the program installed under a private /usr/local.
class MainEntryTest : public ::testing::Test {
protected:
    void SetUp() override { testing_support::install_stub_pkexec(stub_dir_); }

    testing_support::Finished launch(const std::string& program, const std::vector<std::string>& arguments,
                                     std::vector<std::string> environment, bool with_pkexec = true) {
        // Without the stub, a PATH on which no pkexec is found, installed or not.
        environment.push_back("PATH=" + (with_pkexec ? stub_dir_ + ":/usr/bin:/bin" : dir_ / "nothing"));
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return testing_support::run_program_as(nobody, argv, environment, true);
    }

    // `body` in a private mount namespace with the program installed under /usr/local; `arrange`
    // may then spoil the install.
    ::testing::AssertionResult with_install(const std::function<void()>& arrange,
                                            const std::function<std::string()>& body) {
        return testing_support::in_private_namespaces([&]() -> std::string {
            if (!testing_support::install_under_private_usr_local()) return "mounting /usr/local failed";
            arrange();
            return body();
        });
    }

    TempDir dir_;
    const std::string stub_dir_ = dir_ / "bin";
};

// The window stays with the user; pkexec runs the installed core itself (so its polkit action is
// the prompt), with the display variables after it, and the launch's links stay with the window.
TEST_F(MainEntryTest, UnprivilegedLaunchRunsTheInstalledCoreThroughPkexecWithTheExactArgumentVector) {
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        std::vector<std::string> arguments;
        std::vector<std::string> forwarded;  // after the core
    };
    const Case cases[] = {
        {"only DISPLAY and XAUTHORITY", {"XAUTHORITY=/home/u/.Xauthority", "DISPLAY=:0", "HOME=/home/u"}, {},
         {"DISPLAY=:0", "XAUTHORITY=/home/u/.Xauthority"}},
        {"all four", {"XDG_RUNTIME_DIR=/run/user/1000", "WAYLAND_DISPLAY=wayland-0", "DISPLAY=:1", "XAUTHORITY=/x"}, {},
         {"DISPLAY=:1", "XAUTHORITY=/x", "WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=/run/user/1000"}},
        {"an empty value", {"DISPLAY=", "WAYLAND_DISPLAY=wayland-0"}, {}, {"DISPLAY=", "WAYLAND_DISPLAY=wayland-0"}},
        {"a value that is not UTF-8", {"DISPLAY=:0", "XAUTHORITY=/home/\xff\xfe/.Xauthority"}, {}, {"DISPLAY=:0"}},
        {"arguments with spaces and a link", {"DISPLAY=:0"},
         {"pellora://auth/callback?code=x&state=a b", "two words", "", "it's \"quoted\""}, {"DISPLAY=:0"}},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(with_install([] {}, [&]() -> std::string {
            std::filesystem::remove(stub_dir_ + "/argv");
            const auto finished = launch(installed_program, c.arguments, c.environment);
            // The launcher waits for pkexec and ends with its status.
            if (finished.status != testing_support::stub_pkexec_status) return "status: " + finished.standard_error;
            std::vector<std::string> expected{installed_core};
            expected.insert(expected.end(), c.forwarded.begin(), c.forwarded.end());
            const auto recorded = testing_support::recorded_arguments(stub_dir_);
            return recorded == expected ? "" : "pkexec got " + ::testing::PrintToString(recorded);
        })) << c.name;
    }
}

// A core that someone besides root could swap before the administrator's password is typed is
// never handed to pkexec; the user is told how to install or to use sudo.
TEST_F(MainEntryTest, ACoreOthersCouldChangeIsRefusedWithHowToInstall) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string program;
        std::string reason;
    };
    const std::string build_tree = dir_ / "build";
    const Case cases[] = {
        {"a build tree under /tmp",
         [&] {
             std::filesystem::create_directories(build_tree);
             std::filesystem::copy_file(PELLORA_BINARY, build_tree + "/pellora");
             ::chmod((build_tree + "/pellora").c_str(), 0755);
             testing_support::write_file(build_tree + "/pellora-core", "#!/bin/sh\n", 0755);
         },
         build_tree + "/pellora", "/tmp is writable by others than root"},
        {"a group-writable core", [] { ::chmod(installed_core.c_str(), 0775); }, installed_program,
         installed_core + " is writable by others than root"},
        {"a core of another user", [] { (void)!::chown(installed_core.c_str(), 65534, 65534); }, installed_program,
         installed_core + " is not owned by root"},
        {"a directory anyone may write to", [] { ::chmod("/usr/local/libexec", 01777); }, installed_program,
         "/usr/local/libexec is writable by others than root"},
        {"a link to a core elsewhere",
         [&] {
             testing_support::write_file(dir_ / "core", "#!/bin/sh\n", 0755);
             std::filesystem::remove(installed_core);
             std::filesystem::create_symlink(dir_ / "core", installed_core);
         },
         installed_program, "/tmp is writable by others than root"},
        {"no core at all", [] { std::filesystem::remove(installed_core); }, installed_program,
         installed_core + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(with_install(c.arrange, [&]() -> std::string {
            std::filesystem::remove(stub_dir_ + "/argv");
            const auto finished = launch(c.program, {}, {"DISPLAY=:0"});
            const std::string expected =
                "Pellora requires root privileges. pkexec starts only an installed pellora-core that no one but "
                "root can change; " + c.reason + ".\nInstall Pellora (its Debian package, or sudo make install) and "
                "start the installed pellora, or run with: sudo " + c.program + "\n";
            if (finished.status != 1) return "status " + std::to_string(finished.status);
            if (finished.standard_error != expected) return "stderr: " + finished.standard_error;
            return std::filesystem::exists(stub_dir_ + "/argv") ? "pkexec was started" : "";
        })) << c.name;
    }
}

TEST_F(MainEntryTest, WithoutPkexecTheLauncherSaysHowToRunItAndFails) {
    EXPECT_TRUE(with_install([] {}, [&]() -> std::string {
        const auto finished = launch(installed_program, {"pellora://auth/callback?code=x"}, {"DISPLAY=:0"}, false);
        if (finished.status != 1) return "status " + std::to_string(finished.status);
        const std::string expected = "Pellora requires root privileges. Please run with: sudo " + installed_program + "\n";
        return finished.standard_error == expected ? "" : "stderr: " + finished.standard_error;
    }));
}

}  // namespace
}  // namespace pellora
