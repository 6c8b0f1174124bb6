#pragma once

#include "desktop/desktop_user.hpp"
#include "desktop/session_bus_relay.hpp"

#include <memory>

#include <string>

typedef struct _GDBusConnection GDBusConnection;

// The root instance's foothold in the desktop user's session. The user's bus must see the user, never
// root: GIO's session-bus connections (libsecret's among them) go through a relay that reaches the bus
// as the user, and reaches it again after the bus was away or restarted.
namespace pellora::desktop {

class DesktopSession {
public:
    // Call before any other thread exists: it sets DBUS_SESSION_BUS_ADDRESS. Never fails; a bus that
    // cannot be reached now is reported by bus_error() and by each keyring call until it is there.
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
    std::unique_ptr<SessionBusRelay> relay_;
    GDBusConnection* bus_ = nullptr;  // our own session's, kept open
    std::string bus_error_;
};

}  // namespace pellora::desktop
