#include "adblock/system_commands.hpp"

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

}  // namespace pellora::adblock
