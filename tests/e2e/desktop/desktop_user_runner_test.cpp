#include "desktop/desktop_user_runner.hpp"

#include "process_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

namespace pellora {
namespace {

using testing_support::TempDir;

// Records who it runs as and what it was given; writes atomically so a reader never sees half.
constexpr const char* recorder_script =
    "#!/bin/sh\n"
    "{ id -u; id -g; id -G; env | sort; } > \"$1.part\" && mv \"$1.part\" \"$1\"\n";

struct Recording {
    std::string uid, gid, groups;
    std::map<std::string, std::string> environment;
};

Recording parse_recording(const std::string& text) {
    Recording r;
    std::istringstream in(text);
    std::getline(in, r.uid);
    std::getline(in, r.gid);
    std::getline(in, r.groups);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) r.environment[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // The shell adds its own.
    r.environment.erase("PWD");
    r.environment.erase("OLDPWD");
    r.environment.erase("SHLVL");
    r.environment.erase("_");
    return r;
}

class DesktopUserRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::write_file(script_, recorder_script, 0755);
        std::filesystem::create_directories(out_dir_);
        ASSERT_EQ(::chown(out_dir_.c_str(), 65534, 65534), 0);
        ::setenv("PELLORA_ROOT_ONLY", "must not reach the user's programs", 1);
        auto user = desktop::desktop_user_from_environment([](std::string_view name) -> std::optional<std::string> {
            if (name == "PKEXEC_UID") return "65534";
            if (name == "XDG_RUNTIME_DIR") return "/run/user/65534";
            if (name == "DISPLAY") return ":7";
            if (name == "WAYLAND_DISPLAY") return "wayland-1";
            return std::nullopt;
        });
        ASSERT_TRUE(user.has_value());
        user_ = *user;
    }

    void expect_recorded_as_desktop_user(const Recording& r) const {
        EXPECT_EQ(r.uid, "65534");
        EXPECT_EQ(r.gid, "65534");
        EXPECT_EQ(r.groups, "65534");
        const std::map<std::string, std::string> expected{
            {"HOME", user_.home},
            {"USER", "nobody"},
            {"LOGNAME", "nobody"},
            {"PATH", std::getenv("PATH")},
            {"XDG_RUNTIME_DIR", "/run/user/65534"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/65534/bus"},
            {"DISPLAY", ":7"},
            {"WAYLAND_DISPLAY", "wayland-1"},
        };
        EXPECT_EQ(r.environment, expected);
    }

    TempDir dir_;
    const std::string script_ = dir_ / "recorder";
    const std::string out_dir_ = dir_ / "out";
    desktop::DesktopUser user_;
};

TEST_F(DesktopUserRunnerTest, WaitedProgramRunsAsTheDesktopUser) {
    const std::string record = out_dir_ + "/waited";
    auto result = desktop::run_as_desktop_user(user_, script_, {record});
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(result->succeeded()) << result->standard_error;
    expect_recorded_as_desktop_user(parse_recording(testing_support::read_file(record)));
}

TEST_F(DesktopUserRunnerTest, StartedProgramRunsOnItsOwnAsTheDesktopUser) {
    const std::string record = out_dir_ + "/started";
    auto result = desktop::start_as_desktop_user(user_, script_, {record});
    ASSERT_TRUE(result.has_value()) << result.error().message();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(std::filesystem::exists(record));
    expect_recorded_as_desktop_user(parse_recording(testing_support::read_file(record)));
}

// Fields 1, 6 and 7 of /proc/<pid>/stat: pid, session id, controlling terminal (0 for none).
constexpr const char* session_script =
    "#!/bin/sh\n"
    "cut -d' ' -f1,6,7 /proc/$$/stat > \"$1.part\" && mv \"$1.part\" \"$1\"\n";

TEST_F(DesktopUserRunnerTest, EveryProgramStartsASessionOfItsOwn) {
    const std::string script = dir_ / "session";
    testing_support::write_file(script, session_script, 0755);
    struct Case {
        const char* name;
        std::function<runtime::ProgramResult(const std::string&)> run;
    };
    const Case cases[] = {
        {"waited", [&](const std::string& record) { return desktop::run_as_desktop_user(user_, script, {record}); }},
        {"started", [&](const std::string& record) { return desktop::start_as_desktop_user(user_, script, {record}); }},
    };
    for (const auto& c : cases) {
        const std::string record = out_dir_ + "/session-" + c.name;
        auto result = c.run(record);
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(std::filesystem::exists(record)) << c.name;
        std::istringstream fields(testing_support::read_file(record));
        long pid = 0, session = 0, terminal = -1;
        fields >> pid >> session >> terminal;
        EXPECT_EQ(session, pid) << c.name << ": the program leads a session of its own";
        EXPECT_NE(session, static_cast<long>(::getsid(0))) << c.name;
        EXPECT_EQ(terminal, 0) << c.name << ": no controlling terminal";
    }
}

TEST_F(DesktopUserRunnerTest, MissingProgramIsReportedNotStarted) {
    auto result = desktop::run_as_desktop_user(user_, "pellora-no-such-program", {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, runtime::ProgramError::Kind::NotFound);
}

}  // namespace
}  // namespace pellora
