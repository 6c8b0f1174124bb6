#include "desktop/desktop_user_runner.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace pellora::desktop {
namespace {

// pkexec hands the root instance a safe PATH; the user's programs are found on the same one.
std::string search_path() {
    const char* path = std::getenv("PATH");
    return path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
}

}  // namespace

runtime::ProgramSpec desktop_user_program(const DesktopUser& user, std::string program,
                                          std::vector<std::string> arguments) {
    runtime::ProgramSpec spec;
    spec.program = std::move(program);
    spec.arguments = std::move(arguments);
    spec.credentials = runtime::Credentials{user.uid, user.gid, user.groups};
    spec.clear_environment = true;
    // Root's session and controlling terminal are not the user's to keep or signal.
    spec.new_session = true;
    spec.environment = {
        {"HOME", user.home},
        {"USER", user.name},
        {"LOGNAME", user.name},
        {"PATH", search_path()},
        {"XDG_RUNTIME_DIR", user.runtime_dir},
        {"DBUS_SESSION_BUS_ADDRESS", user.bus_address},
    };
    spec.environment.insert(spec.environment.end(), user.display.begin(), user.display.end());
    // Root's working directory is usually out of the user's reach.
    std::error_code error;
    if (std::filesystem::is_directory(user.home, error)) spec.working_directory = user.home;
    return spec;
}

runtime::ProgramResult start_as_desktop_user(const DesktopUser& user, std::string program,
                                             std::vector<std::string> arguments) {
    auto spec = desktop_user_program(user, std::move(program), std::move(arguments));
    spec.detach = true;
    return runtime::run_program_blocking(std::move(spec));
}

runtime::ProgramResult run_as_desktop_user(const DesktopUser& user, std::string program,
                                           std::vector<std::string> arguments, std::chrono::milliseconds timeout) {
    auto spec = desktop_user_program(user, std::move(program), std::move(arguments));
    spec.timeout = timeout;
    return runtime::run_program_blocking(std::move(spec));
}

}  // namespace pellora::desktop
