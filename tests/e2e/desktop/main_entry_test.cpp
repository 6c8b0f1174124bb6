#include "process_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace pellora {
namespace {

using testing_support::Identity;
using testing_support::TempDir;

constexpr Identity nobody{65534, 65534};

// The built program, copied where uid 65534 may run it; its own path is what it must pass on.
class MainEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::copy_file(PELLORA_BINARY, exe_);
        ::chmod(exe_.c_str(), 0755);
        testing_support::install_stub_pkexec(stub_dir_);
    }

    testing_support::Finished launch(const std::vector<std::string>& arguments, std::vector<std::string> environment,
                                     bool with_pkexec = true) {
        environment.push_back("PATH=" + (with_pkexec ? stub_dir_ + ":" : std::string()) + "/usr/bin:/bin");
        std::vector<std::string> argv{exe_};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return testing_support::run_program_as(nobody, argv, environment, true);
    }

    TempDir dir_;
    const std::string exe_ = dir_ / "pellora";
    const std::string stub_dir_ = dir_ / "bin";
};

// The window stays with the user; only the core beside the program is run through pkexec, and the
// launch's own arguments (its links) stay with the window.
TEST_F(MainEntryTest, UnprivilegedLaunchRunsTheCoreThroughPkexecEnvWithTheExactArgumentVector) {
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        std::vector<std::string> arguments;
        std::vector<std::string> forwarded;  // between "env" and the executable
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
        std::filesystem::remove(stub_dir_ + "/argv");
        const auto finished = launch(c.arguments, c.environment);
        // The launcher waits for pkexec and ends with its status.
        EXPECT_EQ(finished.status, testing_support::stub_pkexec_status) << c.name << ": " << finished.standard_error;

        std::vector<std::string> expected{"env"};
        expected.insert(expected.end(), c.forwarded.begin(), c.forwarded.end());
        expected.push_back(dir_ / "pellora-core");
        EXPECT_EQ(testing_support::recorded_arguments(stub_dir_), expected) << c.name;
    }
}

TEST_F(MainEntryTest, WithoutPkexecTheLauncherSaysHowToRunItAndFails) {
    const auto finished = launch({"pellora://auth/callback?code=x"}, {"DISPLAY=:0"}, false);
    EXPECT_EQ(finished.status, 1);
    EXPECT_EQ(finished.standard_error, "Pellora requires root privileges. Please run with: sudo " + exe_ + "\n");
}

}  // namespace
}  // namespace pellora
