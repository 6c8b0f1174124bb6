#pragma once

// The program's entry: an ordinary user's launch hands its links to a running instance or re-runs
// the program as root through pkexec; the root instance claims the instance socket, connects to
// the desktop user's session bus and enters the start-up routine.
namespace pellora::desktop {

int program_entry(int argc, char** argv);

}  // namespace pellora::desktop
