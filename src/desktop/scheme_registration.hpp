#pragma once

#include <string>
#include <string_view>

// Telling the desktop that this program opens `pellora:` links when no installed desktop file
// starts it (the build tree, a copy elsewhere): the browser sign-in comes back through such a link.
namespace pellora::desktop {

inline constexpr std::string_view scheme_handler_type = "x-scheme-handler/pellora";
// The desktop file the install puts in the system's applications directory.
inline constexpr std::string_view installed_desktop_id = "org.pellora.client.desktop";
// The one a pellora outside the install writes into the user's own applications directory.
inline constexpr std::string_view local_desktop_id = "org.pellora.client.local.desktop";

enum class SchemeRegistration {
    Installed,   // this program is the installed one: its desktop file already says so
    Kept,        // the user's handler is this program already, or an installed Pellora
    Registered,  // local_desktop_id written for this program and made the user's default handler
    Failed,      // logged; links then do not reach this program
};

// `program %u` for a desktop file's Exec key, `program` quoted where the desktop entry rules need it.
std::string desktop_exec_line(const std::string& program);

// For the desktop user, from the window process: reads the user's handler of `pellora:` links and,
// unless it is an installed Pellora or this program, writes local_desktop_id naming this executable
// in $XDG_DATA_HOME/applications and makes it the default in $XDG_CONFIG_HOME/mimeapps.list.
SchemeRegistration register_scheme_handler();

}  // namespace pellora::desktop
