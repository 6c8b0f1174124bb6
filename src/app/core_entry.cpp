#include "app/core.hpp"

#include "desktop/core_environment.hpp"
#include "desktop/desktop_user.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace pellora {
namespace {

bool is_stream_socket(int fd) {
    int type = 0;
    socklen_t length = sizeof(type);
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

// The channel moves to a descriptor of its own; log lines on stdout then go to standard error.
int take_channel() {
    if (!is_stream_socket(0)) return -1;
    const int channel = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (channel < 0 || null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(2, 1) < 0) return -1;
    ::close(null_fd);
    return channel;
}

void ignore_signal(int) {}

// Before any thread exists, so setenv races no getenv: later lookups (the desktop user, the
// certificate store) read them as they would have read variables set by `env`.
bool take_forwarded_variables(const std::vector<std::string>& arguments) {
    auto forwarded = desktop::read_forwarded_arguments(arguments);
    if (!forwarded) {
        std::fprintf(stderr, "pellora-core: %s\n", forwarded.error().message().c_str());
        return false;
    }
    for (const auto& [name, value] : *forwarded) ::setenv(name.c_str(), value.c_str(), 1);
    return true;
}

}  // namespace

int core_entry(const std::vector<std::string>& arguments) {
    desktop::settle_core_environment(arguments);
    // A log line to a standard error nobody reads any more must not end the core before its orderly
    // shutdown; a handler (unlike SIG_IGN) is not passed on to the programs the core runs.
    struct sigaction quiet {};
    quiet.sa_handler = ignore_signal;
    ::sigaction(SIGPIPE, &quiet, nullptr);

    const int channel = take_channel();
    if (channel < 0) {
        std::fprintf(stderr, "pellora-core is started by pellora, with its channel on standard input\n");
        return 2;
    }
    if (!take_forwarded_variables(arguments)) return 2;
    // What pkexec forwarded passes the same checks as an inherited environment would.
    desktop::keep_only_core_environment();
    CoreLaunch launch;
    launch.channel = channel;
    // Before any thread exists: opening the user's session sets the session bus's address.
    if (auto user = desktop::desktop_user_from_process_environment()) {
        launch.desktop.emplace(desktop::DesktopSession::open(std::move(*user)));
    }
    return run_core(std::move(launch));
}

}  // namespace pellora
