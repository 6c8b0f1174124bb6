#pragma once

#include "desktop/desktop_user.hpp"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

// The root core as a child of the window process. Its standard input and output are one end of a
// socket pair, the channel; the window process keeps the other end.
namespace pellora::desktop {

// The core executable: `pellora-core` beside this program (the build tree), else where the install
// puts it relative to this program (`<prefix>/libexec/pellora/pellora-core`).
std::optional<std::string> core_executable();

class CoreProcess {
public:
    struct Started;
    // Through `pkexec <core> <forwarded display variables>`, for a core that only root can change
    // (core_for_elevation). Prints why and how to install or use sudo when the core is not such a
    // one, the "requires root privileges" message when pkexec cannot be started, and returns nullopt.
    static std::optional<Started> start_through_pkexec(const std::string& core, const std::string& shown_executable);
    // Already root: the core is started directly and keeps this process's environment.
    static std::optional<Started> start_directly(const std::string& core);

    CoreProcess(CoreProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    CoreProcess& operator=(CoreProcess&&) = delete;
    CoreProcess(const CoreProcess&) = delete;
    ~CoreProcess();  // a core still running is left to end on its own when the channel closes

    pid_t pid() const { return pid_; }
    // Waits at most `limit` for the core to end; its exit status (128 + signal when a signal ended
    // it), or nullopt when it still runs.
    std::optional<int> wait(std::chrono::milliseconds limit);

private:
    explicit CoreProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_;
};

struct CoreProcess::Started {
    CoreProcess process;
    int channel;  // our end of the socket pair, close-on-exec
};

// Gives up root for good: `user`'s groups, gid and uid, and the environment a program of that user
// expects (HOME, USER, LOGNAME, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS). False when any step failed;
// the caller must then stop.
bool become_desktop_user(const DesktopUser& user);

}  // namespace pellora::desktop
