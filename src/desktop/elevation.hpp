#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Re-launching the program as root through polkit: `pkexec env DISPLAY=... <exe> <args...>`.
namespace pellora::desktop {

// The display variables the elevated copy needs, in the order they are passed on.
inline constexpr std::string_view forwarded_variables[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY",
                                                           "XDG_RUNTIME_DIR"};

using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment as an EnvironmentLookup.
std::optional<std::string> process_environment(std::string_view name);

// pkexec's arguments (argv[1..]): "env", NAME=value for each forwarded variable that is set and valid
// UTF-8, the executable, then the original arguments unchanged.
std::vector<std::string> pkexec_arguments(const EnvironmentLookup& environment, const std::string& executable,
                                          const std::vector<std::string>& arguments);

bool is_valid_utf8(std::string_view text);
// Invalid sequences shown as U+FFFD, for messages that print a path.
std::string display_form(std::string_view text);

// Runs `pkexec` with the process's own stdin, stdout and stderr, waits for it (polkit refuses to
// serve a parent that has exited) and returns the exit status to end with. Prints the "requires
// root privileges" message and returns 1 when pkexec cannot be started.
int relaunch_elevated(const std::vector<std::string>& arguments);

}  // namespace pellora::desktop
