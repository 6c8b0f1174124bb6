#pragma once

#include "desktop/desktop_user.hpp"

#include <string>

typedef struct _GDBusConnection GDBusConnection;

// The root instance's foothold in the desktop user's session. A user's session bus refuses root, so
// the shared GIO session-bus connection is opened while the process briefly runs as the invoking
// user; libsecret, the tray and every other GIO user then reuse that connection.
namespace pellora::desktop {

class DesktopSession {
public:
    // Call before any other thread exists: it sets DBUS_SESSION_BUS_ADDRESS and, as root, switches
    // the uid of the whole process for the moment of connecting. Never fails; a bus that cannot be
    // reached is reported by bus_error() and by every keyring call afterwards.
    static DesktopSession open(DesktopUser user);

    DesktopSession(DesktopSession&& other) noexcept;
    DesktopSession& operator=(DesktopSession&& other) noexcept;
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;
    ~DesktopSession();

    const DesktopUser& user() const { return user_; }
    // Empty when the session-bus connection is open.
    const std::string& bus_error() const { return bus_error_; }

private:
    explicit DesktopSession(DesktopUser user) : user_(std::move(user)) {}

    DesktopUser user_;
    GDBusConnection* bus_ = nullptr;
    std::string bus_error_;
};

}  // namespace pellora::desktop
