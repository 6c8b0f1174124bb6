// The real core as pkexec starts it: no environment of the window's, the display variables as its
// arguments.
#include "private_namespaces.hpp"
#include "process_fixture.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>

namespace pellora {
namespace {

using testing_support::TempDir;

// The core with the channel on its standard input and output and exactly `environment`.
class CoreChild {
public:
    CoreChild(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
        int channel[2];
        int err[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(channel[1], 0);
            ::dup2(channel[1], 1);
            ::dup2(err[1], 2);
            std::vector<std::string> args{PELLORA_CORE_BINARY};
            args.insert(args.end(), arguments.begin(), arguments.end());
            testing_support::exec_program(std::move(args), environment);
        }
        ::close(channel[1]);
        ::close(err[1]);
        channel_ = channel[0];
        error_ = err[0];
    }
    ~CoreChild() {
        if (channel_ >= 0) ::close(channel_);
        if (error_ >= 0) ::close(error_);
        if (pid_ > 0) (void)::waitpid(pid_, nullptr, 0);
    }

    // The next line from the core, waiting at most 30 s for it.
    std::string line() {
        while (pending_.find('\n') == std::string::npos) {
            pollfd ready{channel_, POLLIN, 0};
            char chunk[4096];
            if (::poll(&ready, 1, 30000) != 1) return "";
            const ssize_t n = ::read(channel_, chunk, sizeof chunk);
            if (n <= 0) return "";
            pending_.append(chunk, static_cast<std::size_t>(n));
        }
        const auto end = pending_.find('\n');
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
    }
    void send(const std::string& line) { (void)!::write(channel_, (line + "\n").data(), line.size() + 1); }

    // Closes the channel (the core's signal to shut down) and returns its exit status and standard error.
    std::pair<int, std::string> finish() {
        ::close(channel_);
        channel_ = -1;
        std::string text;
        char chunk[4096];
        for (ssize_t n; (n = ::read(error_, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
    }

private:
    pid_t pid_ = -1;
    int channel_ = -1;
    int error_ = -1;
    std::string pending_;
};

// The core's command line comes from pkexec's caller: anything beyond the forwarded variables ends it
// before it does anything as root.
TEST(CoreArgumentsTest, TheCoreRefusesArgumentsBeyondTheForwardedVariables) {
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const Case cases[] = {
        {{"DISPLAY=:0", "LD_PRELOAD=/tmp/x.so"}, "pellora-core: unexpected argument \"LD_PRELOAD\"\n"},
        {{"XDG_RUNTIME_DIR=../run"}, "pellora-core: XDG_RUNTIME_DIR is not an absolute path\n"},
        {{"DISPLAY=:0", "DISPLAY=:1"}, "pellora-core: DISPLAY given twice\n"},
    };
    for (const auto& c : cases) {
        CoreChild core(c.arguments, {});
        const auto [status, standard_error] = core.finish();
        EXPECT_EQ(status, 2) << c.message;
        EXPECT_EQ(standard_error, c.message);
    }
}

// What `env` used to set, the arguments set now: the browser the core opens for a sign-in, as the
// desktop user, gets the display and runtime directory the window passed on.
TEST(CoreArgumentsTest, ForwardedVariablesReachTheBrowserTheCoreOpens) {
    EXPECT_TRUE(testing_support::in_private_namespaces([]() -> std::string {
        const passwd* root = ::getpwuid(0);
        if (root == nullptr || ::mount("tmpfs", root->pw_dir, "tmpfs", 0, "mode=0700") != 0 ||
            ::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0) {
            return "no private root home and /var/lib";
        }
        // The core looks programs up on its own search path only, /usr/local/bin first.
        if (::mount("tmpfs", "/usr/local/bin", "tmpfs", 0, "mode=0755") != 0) return "no private /usr/local/bin";
        TempDir dir;
        const std::string runtime_dir = dir / "run";
        std::filesystem::create_directories(runtime_dir);
        ::chmod(runtime_dir.c_str(), 0700);
        const std::string recorded = dir / "browser-environment";
        testing_support::write_file("/usr/local/bin/xdg-open", "#!/bin/sh\nenv > " + recorded + "\n", 0755);

        CoreChild core({"DISPLAY=:42", "XAUTHORITY=/home/u/.Xauthority", "XDG_RUNTIME_DIR=" + runtime_dir}, {});
        std::string failures;
        if (const auto ready = core.line(); ready != R"({"ready":true})") return "the core did not serve: " + ready;
        core.send(R"({"id":1,"command":"start_oauth_flow","args":{"provider":"google"}})");
        std::string answer;
        while (answer.find("\"id\":1") == std::string::npos) {
            answer = core.line();
            if (answer.empty()) return "no answer to start_oauth_flow";
        }
        if (answer != R"({"id":1,"ok":true,"value":null})") failures += "answer: " + answer + "\n";
        for (int i = 0; i < 100 && !std::filesystem::exists(recorded); ++i) ::usleep(50000);
        const std::string environment = testing_support::read_file(recorded);
        const std::vector<std::string> forwarded{"DISPLAY=:42\n", "XAUTHORITY=/home/u/.Xauthority\n",
                                                 "XDG_RUNTIME_DIR=" + runtime_dir + "\n"};
        for (const auto& expected : forwarded) {
            if (environment.find(expected) == std::string::npos) failures += "the browser lacks " + expected;
        }
        if (environment.find("WAYLAND_DISPLAY") != std::string::npos) failures += "WAYLAND_DISPLAY was not forwarded\n";
        const auto [status, standard_error] = core.finish();
        if (status != 0) failures += "core status " + std::to_string(status) + ": " + standard_error;
        return failures;
    }));
}

}  // namespace
}  // namespace pellora
