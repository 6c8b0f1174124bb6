#include "desktop/core_process.hpp"

#include "desktop/core_environment.hpp"

#include "desktop/elevation.hpp"

#include <grp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

extern char** environ;

namespace pellora::desktop {
namespace {

struct SocketPair {
    int ours = -1;
    int theirs = -1;
};

std::optional<SocketPair> channel_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
    return SocketPair{fds[0], fds[1]};
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Standard input and output become the core's end of the channel; standard error stays shared.
std::optional<pid_t> spawn_with_channel(const char* program, std::vector<std::string> argv, int channel, bool search,
                                        char* const* environment = environ) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, channel, 0);
    posix_spawn_file_actions_adddup2(&actions, channel, 1);
    auto argp = pointers(argv);
    pid_t child = 0;
    const int failed = search ? ::posix_spawnp(&child, program, &actions, nullptr, argp.data(), environment)
                              : ::posix_spawn(&child, program, &actions, nullptr, argp.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return std::nullopt;
    return child;
}

}  // namespace

std::optional<std::string> core_executable() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    // The build tree keeps both programs side by side; an installed pellora finds its core in libexec.
    const auto beside = self.parent_path() / "pellora-core";
    if (std::filesystem::exists(beside, error)) return beside.string();
    return (self.parent_path() / PELLORA_CORE_FROM_BIN).lexically_normal().string();
}

std::optional<CoreProcess::Started> CoreProcess::start_through_pkexec(const std::string& core,
                                                                      const std::string& shown_executable) {
    const auto elevated = core_for_elevation(core);
    if (!elevated) {
        std::fprintf(stderr,
                     "Pellora requires root privileges. pkexec starts only an installed pellora-core that no "
                     "one but root can change; %s.\nInstall Pellora (its Debian package, or sudo make install) "
                     "and start the installed pellora, or run with: sudo %s\n",
                     elevated.error().message().c_str(), display_form(shown_executable).c_str());
        return std::nullopt;
    }
    const auto pair = channel_pair();
    if (!pair) return std::nullopt;
    std::vector<std::string> argv = pkexec_arguments(process_environment, *elevated);
    argv.insert(argv.begin(), "pkexec");
    // posix_spawnp looks pkexec up on PATH and reports a failed exec as its result; no shell is involved.
    const auto child = spawn_with_channel("pkexec", std::move(argv), pair->theirs, true);
    ::close(pair->theirs);
    if (!child) {
        ::close(pair->ours);
        std::fprintf(stderr, "Pellora requires root privileges. Please run with: sudo %s\n",
                     display_form(shown_executable).c_str());
        return std::nullopt;
    }
    return Started{CoreProcess(*child), pair->ours};
}

std::optional<CoreProcess::Started> CoreProcess::start_directly(const std::string& core) {
    const auto pair = channel_pair();
    if (!pair) return std::nullopt;
    // The core's own environment from the start: `sudo -E` hands this process the user's.
    auto environment = core_environment(process_environment);
    auto envp = pointers(environment);
    const auto child = spawn_with_channel(core.c_str(), {core}, pair->theirs, false, envp.data());
    ::close(pair->theirs);
    if (!child) {
        std::fprintf(stderr, "Failed to start %s\n", display_form(core).c_str());
        ::close(pair->ours);
        return std::nullopt;
    }
    return Started{CoreProcess(*child), pair->ours};
}

CoreProcess::~CoreProcess() {
    if (pid_ > 0) (void)::waitpid(pid_, nullptr, WNOHANG);
}

std::optional<int> CoreProcess::wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool become_desktop_user(const DesktopUser& user) {
    if (::setgroups(user.groups.size(), user.groups.data()) != 0) return false;
    if (::setresgid(user.gid, user.gid, user.gid) != 0) return false;
    if (::setresuid(user.uid, user.uid, user.uid) != 0) return false;
    // No way back: a process that could regain root here would not be separated at all.
    if (::setresuid(0, 0, 0) == 0) return false;
    ::setenv("HOME", user.home.c_str(), 1);
    ::setenv("USER", user.name.c_str(), 1);
    ::setenv("LOGNAME", user.name.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", user.runtime_dir.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", user.bus_address.c_str(), 1);
    return true;
}

}  // namespace pellora::desktop
