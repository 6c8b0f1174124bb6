#include "updater/installer.hpp"

#include "logging/log.hpp"
#include "runtime/child_process.hpp"
#include "runtime/watch.hpp"

#include <fmt/format.h>

#include <memory>
#include <thread>

namespace pellora::updater {
namespace {

const logging::Logger log{"updater"};

// Long enough for a polkit prompt and any package; a hung installer still ends some day.
constexpr auto installer_time_limit = std::chrono::hours(1);

struct LaunchState {
    bool settled = false;
    std::string error;  // empty once started
};

std::string tail_of(const std::string& text, std::size_t limit = 512) {
    return text.size() <= limit ? text : text.substr(text.size() - limit);
}

void log_package_outcome(const std::string& path, const runtime::ProgramOutput& output) {
    if (output.succeeded()) {
        log.info("Package installed", {{"path", path}});
        return;
    }
    const std::string status = output.timed_out       ? std::string("timed out")
                               : output.exit_code    ? fmt::format("exit code {}", *output.exit_code)
                               : output.term_signal ? fmt::format("signal {}", *output.term_signal)
                                                     : std::string("unknown");
    log.warn("Package installation failed",
             {{"path", path}, {"status", status}, {"stderr", tail_of(output.standard_error)}});
}

// pkexec and dpkg run on a thread of their own that waits for them, so a package install is never
// left a zombie and its failure reaches the log, and ending our runtime never kills an install.
runtime::Task<TextResult<void>> start_package_install(std::string path) {
    auto state = std::make_shared<runtime::WatchCell<LaunchState>>();
    runtime::ProgramSpec spec;
    spec.program = "pkexec";
    spec.arguments = {"dpkg", "-i", path};
    spec.timeout = installer_time_limit;
    spec.on_started = [state] { state->set(LaunchState{true, {}}); };
    try {
        std::thread([spec = std::move(spec), state, path] {
            try {
                auto outcome = runtime::run_program_blocking(spec);
                if (!outcome) {
                    state->set(LaunchState{true, outcome.error().message()});
                    return;
                }
                log_package_outcome(path, *outcome);
            } catch (const std::exception& e) {
                // Settles a command still waiting; once started, only the log hears of it.
                state->set(LaunchState{true, e.what()});
                log.warn("Package installation failed", {{"path", path}, {"status", e.what()}});
            }
        }).detach();
    } catch (const std::system_error& e) {
        co_return failure(fmt::format("Failed to install .deb package: {}", e.what()));
    }
    auto settled = state->get();
    while (!settled.value.settled) settled = co_await state->changed(settled.version);
    if (!settled.value.error.empty()) co_return failure("Failed to install .deb package: " + settled.value.error);
    co_return TextResult<void>{};
}

// The AppImage runs from the descriptor that was checked, so the name cannot be pointed elsewhere
// in between; it is detached and reaped by init.
runtime::Task<TextResult<void>> start_appimage(const DownloadDirectory& directory, const std::string& name,
                                               const UniqueFd& file, std::string path) {
    runtime::ProgramSpec chmod{.program = "chmod", .arguments = {"+x", path}};
    auto made_executable = co_await runtime::run_program(std::move(chmod));
    if (!made_executable) co_return failure("Failed to chmod AppImage: " + made_executable.error().message());
    if (!directory.still_names(name, file.get())) co_return failure("Failed to launch AppImage: the file was replaced");
    runtime::ProgramSpec launch{.program = fmt::format("/proc/self/fd/{}", file.get()), .detach = true};
    auto launched = co_await runtime::run_program(std::move(launch));
    if (!launched) co_return failure("Failed to launch AppImage: " + launched.error().detail);
    co_return TextResult<void>{};
}

}  // namespace

std::string installer_extension(const std::string& file_name) {
    const auto dot = file_name.rfind('.');
    return dot == std::string::npos ? std::string() : file_name.substr(dot + 1);
}

runtime::Task<TextResult<void>> launch_installer(const DownloadDirectory& directory, const std::string& name,
                                                 const UniqueFd& file, std::string path) {
    const std::string extension = installer_extension(name);
    if (extension == "AppImage") co_return co_await start_appimage(directory, name, file, std::move(path));
    if (extension == "deb") {
        // pkexec closes every descriptor it did not get as 0 to 2, so dpkg gets the path; the directory
        // is ours alone, and the name was checked to still be the file opened.
        if (!directory.still_names(name, file.get())) co_return failure("Failed to install .deb package: the file was replaced");
        co_return co_await start_package_install(std::move(path));
    }
    co_return failure(fmt::format("Unsupported installer format: .{}", extension));
}

}  // namespace pellora::updater
