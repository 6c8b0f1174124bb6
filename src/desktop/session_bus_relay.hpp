#pragma once

#include "desktop/desktop_user.hpp"
#include "errors/app_error.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Root's only way onto the desktop user's session bus. GIO (and libsecret through it) connects as
// root to a socket of ours in a directory only root can enter; for each such connection the relay
// connects to the bus in the user's own runtime directory from a child that has become the user, so
// the bus sees the user and never uid 0, and a bus that was away or has restarted is simply reached
// again on GIO's next connection. After the handshake the relay passes bytes through unchanged.
namespace pellora::desktop {

class SessionBusRelay {
public:
    // The relay's socket and its thread. Fails when the socket cannot be made.
    static Result<std::unique_ptr<SessionBusRelay>> start(const DesktopUser& user);

    SessionBusRelay(const SessionBusRelay&) = delete;
    SessionBusRelay& operator=(const SessionBusRelay&) = delete;
    // Ends every relayed connection, the thread, the socket and its directory.
    ~SessionBusRelay();

    // A D-Bus address for GIO: "unix:path=<the relay's socket>".
    std::string address() const;

private:
    struct Target {
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
        std::string bus_path;  // <runtime dir>/bus
    };

    struct Relayed;

    SessionBusRelay(Target target, std::string directory, int listener, int stop_event);
    void run();
    void accept_one(std::vector<Relayed>& relayed);

    Target target_;
    std::string directory_;
    int listener_ = -1;
    int stop_event_ = -1;
    std::thread thread_;
};

}  // namespace pellora::desktop
