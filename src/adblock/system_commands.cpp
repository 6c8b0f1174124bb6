#include "adblock/system_commands.hpp"

#include <chrono>
#include <thread>

namespace pellora::adblock {

SystemCommands SystemCommands::local_programs() {
    SystemCommands commands;
    commands.run = [](std::string program, std::vector<std::string> arguments) {
        runtime::ProgramSpec spec;
        spec.program = std::move(program);
        spec.arguments = std::move(arguments);
        return runtime::run_program_blocking(std::move(spec));
    };
    return commands;
}

bool retry_undo(const std::function<bool()>& step) {
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        if (step()) return true;
        if (attempt == kAttempts) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
    }
}

}  // namespace pellora::adblock
