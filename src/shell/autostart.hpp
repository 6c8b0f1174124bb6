#pragma once

#include "errors/app_error.hpp"

#include <filesystem>
#include <string>

// "Launch on startup": the desktop's per-user autostart entry (XDG autostart). The window process
// writes and removes it as the desktop user; the root core never touches the user's files.
namespace pellora::shell {

inline constexpr const char* autostart_file_name = "org.pellora.client.desktop";

// <config home>/autostart/<autostart_file_name>: XDG_CONFIG_HOME when it is an absolute path, else
// .config in the home directory. Empty when neither is known.
std::filesystem::path autostart_entry_path(const char* config_home, const char* home);

// The Exec value that starts `executable`: quoted as the desktop entry format asks. Empty for a
// path the desktops cannot all carry (control characters, a percent sign).
std::string desktop_exec_value(const std::string& executable);

// The whole entry, as GKeyFile writes it.
std::string autostart_entry_text(const std::string& executable);

// The entry for `executable` is written (replacing an older one), or removed; removing a missing
// entry succeeds.
Result<void> set_autostart_entry(const std::filesystem::path& entry, bool enabled, const std::string& executable);

// The program this process runs, as the desktop should start it again.
std::string running_executable();

}  // namespace pellora::shell
