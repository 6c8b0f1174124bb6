#include "desktop/desktop_session.hpp"

#include "desktop/core_environment.hpp"
#include "desktop/session_bus_relay.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pellora::desktop {
namespace {

std::string take_message(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

// GIO connects on its own (as root) to whatever address it finds; an address with no transport makes
// every such attempt fail instead.
constexpr const char* unreachable_bus = "pellora-no-bus:";

}  // namespace

DesktopSession DesktopSession::open(DesktopUser user) {
    DesktopSession session(std::move(user));
    const DesktopUser& u = session.user_;
    if (u.uid == ::geteuid()) {
        // Our own session: its bus as the environment names it, else in our runtime directory.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", u.bus_address.c_str(), 0);
        GError* error = nullptr;
        session.bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (session.bus_ == nullptr) {
            session.bus_error_ = take_message(error);
            return session;
        }
        // The instance outlives a desktop session that ends under it; GIO's default would kill it.
        g_dbus_connection_set_exit_on_close(session.bus_, FALSE);
        return session;
    }
    if (::geteuid() != 0) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", unreachable_bus, 1);
        session.bus_error_ = fmt::format("Cannot act as uid {} without root", u.uid);
        return session;
    }
    if (!is_private_directory_of(u.runtime_dir, u.uid)) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", unreachable_bus, 1);
        session.bus_error_ = fmt::format("The runtime directory {} is not the desktop user's own", u.runtime_dir);
        return session;
    }
    auto relay = SessionBusRelay::start(u);
    if (!relay) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", unreachable_bus, 1);
        session.bus_error_ = relay.error().message();
        return session;
    }
    session.relay_ = std::move(*relay);
    // Every connection GIO makes to the session bus goes through the relay, as the user.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session.relay_->address().c_str(), 1);
    GError* error = nullptr;
    GDBusConnection* probe = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (probe == nullptr) {
        // Not fatal: the relay reaches the bus once it is there.
        session.bus_error_ = take_message(error);
        return session;
    }
    g_dbus_connection_set_exit_on_close(probe, FALSE);
    // Not kept: a connection that closes when the user's bus restarts must be let go to be replaced.
    g_object_unref(probe);
    return session;
}

DesktopSession::DesktopSession(DesktopSession&& other) noexcept
    : user_(std::move(other.user_)), relay_(std::move(other.relay_)), bus_(std::exchange(other.bus_, nullptr)),
      bus_error_(std::move(other.bus_error_)) {}

DesktopSession& DesktopSession::operator=(DesktopSession&& other) noexcept {
    if (this != &other) {
        if (bus_ != nullptr) g_object_unref(bus_);
        user_ = std::move(other.user_);
        relay_ = std::move(other.relay_);
        bus_ = std::exchange(other.bus_, nullptr);
        bus_error_ = std::move(other.bus_error_);
    }
    return *this;
}

DesktopSession::~DesktopSession() {
    if (bus_ != nullptr) g_object_unref(bus_);
}

}  // namespace pellora::desktop
