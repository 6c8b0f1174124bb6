#include "desktop/desktop_user.hpp"

#include "desktop/desktop_user_runner.hpp"

#include "environment_lookup.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>

namespace pellora::desktop {
namespace {

using test_support::lookup_in;

// uid 65534 is "nobody" on Debian; the tests take its account from the system's user database.
TEST(DesktopUserTest, InvokingUserComesFromPkexecThenSudoThenTheProcess) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        uid_t expected;
    };
    const Case cases[] = {
        {"pkexec", {{"PKEXEC_UID", "65534"}}, 65534},
        {"pkexec wins over sudo", {{"PKEXEC_UID", "65534"}, {"SUDO_UID", "0"}}, 65534},
        {"sudo", {{"SUDO_UID", "65534"}}, 65534},
        {"malformed pkexec falls back to sudo", {{"PKEXEC_UID", "65534x"}, {"SUDO_UID", "65534"}}, 65534},
        {"negative is malformed", {{"PKEXEC_UID", "-1"}}, ::getuid()},
        {"neither", {}, ::getuid()},
    };
    for (const auto& c : cases) {
        auto user = desktop_user_from_environment(lookup_in(c.environment));
        ASSERT_TRUE(user.has_value()) << c.name << ": " << user.error().message();
        EXPECT_EQ(user->uid, c.expected) << c.name;
    }
}

TEST(DesktopUserTest, SessionDetailsDeriveFromTheForwardedRuntimeDirectory) {
    auto user = desktop_user_from_environment(lookup_in({{"PKEXEC_UID", "65534"},
                                                         {"XDG_RUNTIME_DIR", "/tmp/run dir"},
                                                         {"DISPLAY", ":0"},
                                                         {"WAYLAND_DISPLAY", "wayland-0"}}));
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->name, "nobody");
    EXPECT_EQ(user->gid, 65534u);
    EXPECT_NE(std::find(user->groups.begin(), user->groups.end(), 65534u), user->groups.end());
    EXPECT_EQ(user->runtime_dir, "/tmp/run dir");
    EXPECT_EQ(user->bus_address, "unix:path=/tmp/run%20dir/bus");
    const std::vector<std::pair<std::string, std::string>> display{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}};
    EXPECT_EQ(user->display, display);

    auto defaulted = desktop_user_from_environment(lookup_in({{"PKEXEC_UID", "65534"}}));
    ASSERT_TRUE(defaulted.has_value());
    EXPECT_EQ(defaulted->runtime_dir, "/run/user/65534");
    EXPECT_EQ(defaulted->bus_address, "unix:path=/run/user/65534/bus");
}

TEST(DesktopUserTest, UidWithoutAccountIsAnError) {
    auto user = desktop_user_from_environment(lookup_in({{"PKEXEC_UID", "3999999"}}));
    ASSERT_FALSE(user.has_value());
    EXPECT_EQ(user.error().message(), "No user account for uid 3999999");
}

TEST(DesktopUserTest, ProgramsRunWithTheUsersIdentityAndOnlyTheSessionEnvironment) {
    auto user = desktop_user_from_environment(lookup_in({{"PKEXEC_UID", "65534"},
                                                         {"XDG_RUNTIME_DIR", "/run/user/65534"},
                                                         {"XAUTHORITY", "/tmp/xauth"}}));
    ASSERT_TRUE(user.has_value());
    auto spec = desktop_user_program(*user, "xdg-open", {"https://example.test/a b"});
    EXPECT_EQ(spec.program, "xdg-open");
    EXPECT_EQ(spec.arguments, std::vector<std::string>{"https://example.test/a b"});
    ASSERT_TRUE(spec.credentials.has_value());
    EXPECT_EQ(spec.credentials->uid, 65534u);
    EXPECT_EQ(spec.credentials->gid, 65534u);
    EXPECT_EQ(spec.credentials->supplementary_groups, user->groups);
    EXPECT_TRUE(spec.clear_environment);
    std::map<std::string, std::string> environment(spec.environment.begin(), spec.environment.end());
    environment.erase("PATH");
    const std::map<std::string, std::string> expected{
        {"HOME", user->home},
        {"USER", "nobody"},
        {"LOGNAME", "nobody"},
        {"XDG_RUNTIME_DIR", "/run/user/65534"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/65534/bus"},
        {"XAUTHORITY", "/tmp/xauth"},
    };
    EXPECT_EQ(environment, expected);
}

}  // namespace
}  // namespace pellora::desktop
