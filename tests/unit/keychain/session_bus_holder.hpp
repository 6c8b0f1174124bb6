#pragma once

#include <gio/gio.h>

#include <cstdlib>
#include <string>

namespace pellora::testing_support {

// Points this process's session bus at `address` and keeps the shared connection alive, so libsecret
// reuses it, and so tearing the bus down at exit does not take the test process with it.
inline void hold_session_bus(const std::string& address) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    static GDBusConnection* held = nullptr;
    if (held != nullptr) return;
    held = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (held != nullptr) g_dbus_connection_set_exit_on_close(held, FALSE);
}

}  // namespace pellora::testing_support
