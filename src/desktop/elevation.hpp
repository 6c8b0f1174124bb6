#pragma once

#include "errors/app_error.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Starting the root core through polkit: `pkexec <installed core> NAME=value...`. pkexec runs the
// core itself, so the polkit action that names the core (its exec.path) is the one the prompt shows;
// the display variables, which pkexec does not pass on, follow as the core's checked arguments.
namespace pellora::desktop {

// The display variables the elevated core needs, in the order they are passed on.
inline constexpr std::string_view forwarded_variables[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY",
                                                           "XDG_RUNTIME_DIR"};
// A forwarded value longer than this is not passed on, and the core refuses it.
inline constexpr std::size_t forwarded_value_limit = 4096;

using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment as an EnvironmentLookup.
std::optional<std::string> process_environment(std::string_view name);

// pkexec's arguments (argv[1..]): the core, then NAME=value for each forwarded variable that is set,
// valid UTF-8 and within the limit.
std::vector<std::string> pkexec_arguments(const EnvironmentLookup& environment, const std::string& core);

using ForwardedVariables = std::vector<std::pair<std::string, std::string>>;
// The core's side: its arguments as forwarded variables. Only the four names, each at most once,
// values valid UTF-8 within the limit, XAUTHORITY and XDG_RUNTIME_DIR absolute when not empty.
Result<ForwardedVariables> read_forwarded_arguments(const std::vector<std::string>& arguments);

// The path pkexec may run: `core` resolved, when it is a regular file and it and every directory
// above it are root's and writable by no one else, so nobody but root can swap it before the
// administrator's password is typed. Otherwise the reason, naming the path.
Result<std::string> core_for_elevation(const std::string& core);

bool is_valid_utf8(std::string_view text);
// Invalid sequences shown as U+FFFD, for messages that print a path.
std::string display_form(std::string_view text);

}  // namespace pellora::desktop
