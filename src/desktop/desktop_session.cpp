#include "desktop/desktop_session.hpp"

#include "desktop/core_environment.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pellora::desktop {
namespace {

// Real and effective ids become the user's (the bus checks the connecting peer's credentials);
// the saved ids stay 0, which is what lets the destructor switch back.
class ActingAsUser {
public:
    ActingAsUser(uid_t uid, gid_t gid) {
        if (::setresgid(gid, gid, 0) != 0) {
            failure_ = fmt::format("Failed to switch to gid {}: {}", gid, std::strerror(errno));
            return;
        }
        if (::setresuid(uid, uid, 0) != 0) {
            failure_ = fmt::format("Failed to switch to uid {}: {}", uid, std::strerror(errno));
            restore_group();
        }
    }
    ~ActingAsUser() {
        if (!failure_.empty()) return;
        if (::setresuid(0, 0, 0) != 0) fatal("uid");
        restore_group();
    }
    ActingAsUser(const ActingAsUser&) = delete;
    ActingAsUser& operator=(const ActingAsUser&) = delete;

    const std::string& failure() const { return failure_; }

private:
    static void restore_group() {
        if (::setresgid(0, 0, 0) != 0) fatal("gid");
    }
    // Going on half-privileged would be worse than stopping.
    [[noreturn]] static void fatal(const char* which) {
        std::fprintf(stderr, "Failed to switch back to root %s: %s\n", which, std::strerror(errno));
        std::abort();
    }

    std::string failure_;
};

std::string take_message(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

// GIO connects on its own (as root) to whatever address it finds once the connection made here is
// missing; an address with no transport makes every such attempt fail instead.
constexpr const char* unreachable_bus = "pellora-no-bus:";

}  // namespace

DesktopSession DesktopSession::open(DesktopUser user) {
    DesktopSession session(std::move(user));
    const DesktopUser& u = session.user_;
    const bool other_user = u.uid != ::geteuid();
    if (other_user && !is_private_directory_of(u.runtime_dir, u.uid)) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", unreachable_bus, 1);
        session.bus_error_ = fmt::format("The runtime directory {} is not the desktop user's own", u.runtime_dir);
        return session;
    }
    // pkexec drops the address; the forwarded runtime directory tells where the user's bus is.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", u.bus_address.c_str(), other_user ? 1 : 0);

    GError* error = nullptr;
    if (!other_user) {
        session.bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    } else if (::geteuid() != 0) {
        session.bus_error_ = fmt::format("Cannot act as uid {} without root", u.uid);
        return session;
    } else {
        ActingAsUser as_user(u.uid, u.gid);
        if (!as_user.failure().empty()) {
            session.bus_error_ = as_user.failure();
            return session;
        }
        session.bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    }
    if (session.bus_ == nullptr) {
        session.bus_error_ = take_message(error);
        if (other_user) ::setenv("DBUS_SESSION_BUS_ADDRESS", unreachable_bus, 1);
        return session;
    }
    // The instance outlives a desktop session that ends under it; GIO's default would kill it.
    g_dbus_connection_set_exit_on_close(session.bus_, FALSE);
    return session;
}

DesktopSession::DesktopSession(DesktopSession&& other) noexcept
    : user_(std::move(other.user_)), bus_(std::exchange(other.bus_, nullptr)),
      bus_error_(std::move(other.bus_error_)) {}

DesktopSession& DesktopSession::operator=(DesktopSession&& other) noexcept {
    if (this != &other) {
        if (bus_ != nullptr) g_object_unref(bus_);
        user_ = std::move(other.user_);
        bus_ = std::exchange(other.bus_, nullptr);
        bus_error_ = std::move(other.bus_error_);
    }
    return *this;
}

DesktopSession::~DesktopSession() {
    if (bus_ != nullptr) g_object_unref(bus_);
}

}  // namespace pellora::desktop
