#pragma once

// The program's entry, in the desktop user's own process: a launch while an instance runs hands
// its links over and ends; otherwise it claims the instance socket, starts the root core (through
// pkexec, or directly when already root, giving root up afterwards) and enters the start-up routine.
namespace pellora::desktop {

int program_entry(int argc, char** argv);

}  // namespace pellora::desktop
