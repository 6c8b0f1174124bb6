#pragma once

#include "desktop/elevation.hpp"

#include <sys/types.h>

#include <string>
#include <vector>

// The root core's own environment. However it was started (pkexec, `sudo -E`, a window running as
// root), the core never runs with what the desktop user put in the environment: library paths,
// OpenSSL's configuration, GIO modules or a search path of the user's would all reach root.
namespace pellora::desktop {

// Every program the core runs is found here, never on an inherited PATH.
inline constexpr std::string_view core_search_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// "NAME=value" entries, sorted: the fixed PATH, root's HOME, the log filter, who the desktop user is
// (PKEXEC_UID, else SUDO_UID) and the display and runtime paths the desktop-user runner hands on,
// each kept only when it passes its check; the session bus's address only when the desktop user is
// root itself. Nothing else.
std::vector<std::string> core_environment(const EnvironmentLookup& environment);

// True when `path` is a directory (not a link) owned by `uid` that no one else can enter or write:
// a runtime directory that really is that user's own.
bool is_private_directory_of(const std::string& path, uid_t uid);

// Runs first in pellora-core, before anything reads the environment. A core whose environment is not
// exactly core_environment() of itself starts itself again with that one and the same `arguments`
// (the window starts it with that one already, so the dynamic loader never sees the rest either).
// Returns only once the environment is the core's own: when the restart fails, it is replaced in place.
void settle_core_environment(const std::vector<std::string>& arguments);

// The environment replaced in place by core_environment() of itself: for what the core sets itself
// (the variables pkexec forwards as arguments) after the restart.
void keep_only_core_environment();

}  // namespace pellora::desktop
