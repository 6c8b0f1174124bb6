#include "runtime/child_process.hpp"
#include "runtime/runtime.hpp"
#include "runtime_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pellora::runtime {
namespace {

using pellora::testing::eventually;
using ::testing::HasSubstr;

enum class Mode { Async, Blocking };

// Every behaviour holds for both entry points, so each test runs through both.
class ChildProcessTest : public ::testing::TestWithParam<Mode> {
protected:
    ProgramResult run(ProgramSpec spec) {
        if (GetParam() == Mode::Blocking) return run_program_blocking(std::move(spec));
        return runtime_.block_on(run_program(std::move(spec)));
    }

    Runtime runtime_{2};
};

ProgramSpec spec_of(std::string program, std::vector<std::string> arguments = {}) {
    ProgramSpec spec;
    spec.program = std::move(program);
    spec.arguments = std::move(arguments);
    return spec;
}

struct OutcomeCase {
    const char* name;
    ProgramSpec spec;
    int exit_code;
    std::string standard_output;
    std::string standard_error;
};

TEST_P(ChildProcessTest, ReportsExitStatusAndCapturedOutput) {
    const OutcomeCase cases[] = {
        {"success", spec_of("true"), 0, "", ""},
        {"ran and failed", spec_of("false"), 1, "", ""},
        {"both streams and a status", spec_of("sh", {"-c", "echo out; echo err >&2; exit 3"}), 3, "out\n", "err\n"},
        // Arguments arrive verbatim: nothing between us and the program splits or expands them.
        {"no shell", spec_of("printf", {"%s|", "a b", "$(id)", ";", "*"}), 0, "a b|$(id)|;|*|", ""},
        {"stdin is /dev/null", spec_of("readlink", {"/proc/self/fd/0"}), 0, "/dev/null\n", ""},
        {"stdin at end of file", spec_of("wc", {"-c"}), 0, "0\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run(c.spec);
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(result->exit_code, c.exit_code);
        EXPECT_EQ(result->succeeded(), c.exit_code == 0);
        EXPECT_FALSE(result->timed_out);
        EXPECT_EQ(result->standard_output, c.standard_output);
        EXPECT_EQ(result->standard_error, c.standard_error);
    }
}

TEST_P(ChildProcessTest, OutputBeyondTheBoundIsDiscardedWithoutStallingTheChild) {
    auto result = run(spec_of("sh", {"-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; exit 4"}));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->exit_code, 4) << "the child ran to its end although nobody kept its excess output";
    EXPECT_FALSE(result->timed_out);
    EXPECT_EQ(result->standard_output.size(), max_captured_output);
    EXPECT_EQ(result->standard_error.size(), max_captured_output);
}

// The pid of the background sleep, which the shell prints before it hangs.
pid_t grandchild_pid(const std::string& output) {
    return static_cast<pid_t>(std::stol(output));
}

bool gone_or_zombie(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    auto after_name = line.rfind(')');
    return after_name != std::string::npos && line.substr(after_name + 2, 1) == "Z";
}

TEST_P(ChildProcessTest, HungChildIsKilledWithItsGroupAtTheTimeout) {
    auto spec = spec_of("sh", {"-c", "sleep 30 & echo $!; wait"});
    spec.timeout = std::chrono::milliseconds(300);
    auto started = std::chrono::steady_clock::now();
    auto result = run(spec);
    auto took = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(result->timed_out);
    EXPECT_FALSE(result->succeeded());
    EXPECT_EQ(result->term_signal, SIGKILL);
    EXPECT_FALSE(result->exit_code.has_value());
    EXPECT_LT(took, std::chrono::seconds(20)) << "waited for the sleep instead of killing it";
    // Output written before the kill is kept, and the grandchild died with the group.
    ASSERT_FALSE(result->standard_output.empty());
    pid_t sleeper = grandchild_pid(result->standard_output);
    EXPECT_TRUE(eventually([&] { return gone_or_zombie(sleeper); }));
}

TEST_P(ChildProcessTest, NotFoundIsToldApartFromFailingToStart) {
    struct Case {
        const char* name;
        ProgramSpec spec;
        ProgramError::Kind kind;
        std::string message;
    };
    auto bad_directory = spec_of("true");
    bad_directory.working_directory = "/nonexistent-pellora-dir";
    const std::string plain_file = ::testing::TempDir() + "pellora-plain-file";
    std::ofstream(plain_file) << "#!/bin/sh\n";
    std::filesystem::permissions(plain_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto empty_path = spec_of("true");
    empty_path.environment = {{"PATH", "/nonexistent-pellora-dir"}};
    const Case cases[] = {
        {"unknown name", spec_of("pellora-no-such-program"), ProgramError::Kind::NotFound,
         "Program not found: pellora-no-such-program"},
        {"missing path", spec_of("/nonexistent-pellora-dir/tool"), ProgramError::Kind::NotFound,
         "Program not found: /nonexistent-pellora-dir/tool"},
        {"not executable", spec_of(plain_file), ProgramError::Kind::StartFailed,
         "Failed to start " + plain_file + ": Permission denied"},
        {"looked up on the child's PATH", empty_path, ProgramError::Kind::NotFound, "Program not found: true"},
        {"working directory missing", bad_directory, ProgramError::Kind::StartFailed,
         "Failed to start true: chdir: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run(c.spec);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_EQ(result.error().message(), c.message);
    }
}

TEST_P(ChildProcessTest, RunsWithTheGivenCredentials) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
    struct Case {
        Credentials credentials;
        std::string ids;  // effective uid, real uid, real gid, all groups
    };
    const Case cases[] = {
        {{65534, 65534, {}}, "65534\n65534\n65534\n65534\n"},
        {{65534, 65534, {100, 65534}}, "65534\n65534\n65534\n65534 100\n"},
    };
    for (const auto& c : cases) {
        auto spec = spec_of("sh", {"-c", "id -u; id -ru; id -rg; id -G"});
        spec.credentials = c.credentials;
        auto result = run(spec);
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(result->standard_output, c.ids) << result->standard_error;
    }
}

TEST_P(ChildProcessTest, EnvironmentCanBeExtendedOverriddenOrCleared) {
    ::setenv("PELLORA_TEST_INHERITED", "from-parent", 1);
    ::setenv("PELLORA_TEST_REPLACED", "old", 1);
    struct Case {
        const char* name;
        bool clear;
        std::vector<std::pair<std::string, std::string>> variables;
        std::string expected;  // output of env, sorted
    };
    const Case cases[] = {
        {"extended", false, {{"PELLORA_TEST_ADDED", "new value"}},
         "PELLORA_TEST_ADDED=new value\nPELLORA_TEST_INHERITED=from-parent\nPELLORA_TEST_REPLACED=old\n"},
        {"overridden", false, {{"PELLORA_TEST_REPLACED", "new"}},
         "PELLORA_TEST_INHERITED=from-parent\nPELLORA_TEST_REPLACED=new\n"},
        {"cleared", true, {{"DISPLAY", ":0"}, {"XAUTHORITY", "/run/user/1000/xauth"}},
         "DISPLAY=:0\nXAUTHORITY=/run/user/1000/xauth\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto spec = spec_of("env");
        spec.clear_environment = c.clear;
        spec.environment = c.variables;
        auto result = run(spec);
        ASSERT_TRUE(result.has_value()) << result.error().message();
        std::istringstream lines(result->standard_output);
        std::vector<std::string> ours;
        for (std::string line; std::getline(lines, line);) {
            if (c.clear || line.starts_with("PELLORA_TEST_")) ours.push_back(line);
        }
        std::sort(ours.begin(), ours.end());
        std::string joined;
        for (const auto& line : ours) joined += line + "\n";
        EXPECT_EQ(joined, c.expected);
    }
    ::unsetenv("PELLORA_TEST_INHERITED");
    ::unsetenv("PELLORA_TEST_REPLACED");
}

TEST_P(ChildProcessTest, NoDescriptorLeaksIntoTheChild) {
    // One descriptor opened the careless way, as a library might.
    int careless = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(careless, 0);
    auto result = run(spec_of("ls", {"-1", "/proc/self/fd"}));
    ::close(careless);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    // stdin, stdout, stderr and the directory ls itself is reading; nothing else.
    EXPECT_EQ(result->standard_output, "0\n1\n2\n3\n");
}

std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator()));
}

TEST_P(ChildProcessTest, RunnerClosesEveryDescriptorItOpened) {
    run(spec_of("true"));  // lets the runtime open its own reactor descriptors first
    const std::size_t before = open_descriptors();
    auto timed = spec_of("sleep", {"30"});
    timed.timeout = std::chrono::milliseconds(100);
    auto missing_directory = spec_of("true");
    missing_directory.working_directory = "/nonexistent-pellora-dir";
    auto detached = spec_of("true");
    detached.detach = true;
    for (const auto& spec : {spec_of("echo", {"hello"}), spec_of("false"), timed, missing_directory,
                             spec_of("pellora-no-such-program"), detached}) {
        SCOPED_TRACE(spec.program);
        run(spec);
        EXPECT_EQ(open_descriptors(), before);
    }
}

TEST_P(ChildProcessTest, DetachedChildRunsUnwaitedAndLeavesNoZombie) {
    auto directory = std::filesystem::temp_directory_path() / ("pellora-detach-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    std::filesystem::permissions(directory, std::filesystem::perms::all);
    auto marker = directory / "ran";

    auto spec = spec_of("sh", {"-c", "echo $$ $(id -u) > ran.tmp; mv ran.tmp ran; exec sleep 30"});
    spec.detach = true;
    spec.working_directory = directory.string();
    spec.credentials = Credentials{65534, 65534, {}};
    auto started = std::chrono::steady_clock::now();
    auto result = run(spec);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "waited for the child";
    EXPECT_FALSE(result->exit_code.has_value());

    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child of ours was left unreaped";
    EXPECT_EQ(errno, ECHILD);

    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
    std::ifstream ran(marker);
    pid_t sleeper = 0;
    uid_t uid = 0;
    ran >> sleeper >> uid;
    EXPECT_EQ(uid, 65534u);
    EXPECT_GT(sleeper, 1);
    if (sleeper > 1) ::kill(sleeper, SIGKILL);  // it is not ours to wait for, but it must not outlive the test
    std::filesystem::remove_all(directory);
}

TEST_P(ChildProcessTest, DetachedStartFailuresAreStillReported) {
    auto missing = spec_of("pellora-no-such-program");
    missing.detach = true;
    auto result = run(missing);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ProgramError::Kind::NotFound);

    auto bad_directory = spec_of("true");
    bad_directory.detach = true;
    bad_directory.working_directory = "/nonexistent-pellora-dir";
    result = run(bad_directory);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Failed to start true: chdir: No such file or directory");
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, ChildProcessTest, ::testing::Values(Mode::Async, Mode::Blocking),
                         [](const auto& info) { return info.param == Mode::Async ? "Async" : "Blocking"; });

}  // namespace
}  // namespace pellora::runtime
