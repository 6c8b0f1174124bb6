#pragma once

#include "commands/server_commands.hpp"
#include "errors/app_error.hpp"
#include "supabase/supabase_client.hpp"
#include "updater/updater.hpp"

#include <functional>
#include <optional>
#include <string>

// Start-up settings that redirect the backend, geolocation, the update site and their trust. They
// come from one root-owned file, never from the environment: the desktop user can set the
// environment of a core started with `sudo -E`, but cannot write this file.
namespace pellora::app {

using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// NAME=value lines with the names below; blank lines and lines starting with '#' are skipped.
inline constexpr const char* core_settings_file = "/etc/default/pellora";

// The settings in `path` as a lookup. A missing file means the built-in defaults. A file that is
// not root's alone (it, or a directory above it, writable by another account), larger than 64 KiB
// or with a line that is not NAME=value of a known name is an error.
Result<EnvironmentLookup> load_core_settings(const std::string& path = core_settings_file);

// True when only root can change what `path` names: the file and every directory above it belong to
// root and are writable by no one else (a sticky directory such as /tmp may be, since others cannot
// replace root's entries in it).
bool is_root_controlled(const std::string& path);

// PELLORA_BACKEND_URL, PELLORA_BACKEND_API_KEY, PELLORA_BACKEND_CA_FILE (PEM trusted instead of the
// system store). Unset values keep the built-in ones; a CA file that cannot be read, or that is not
// root-controlled, is an error.
Result<supabase::BackendSettings> backend_settings(const EnvironmentLookup& environment);

// PELLORA_GEOLOCATION_URL and PELLORA_GEOLOCATION_FALLBACK_URL.
commands::GeolocationSettings geolocation_settings(const EnvironmentLookup& environment);

// PELLORA_UPDATE_URL and PELLORA_UPDATE_CA_FILE (PEM trusted instead of the system store).
Result<updater::UpdateSettings> update_settings(const EnvironmentLookup& environment);

}  // namespace pellora::app
