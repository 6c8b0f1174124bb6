#include "desktop/launch.hpp"

// Builds without the window shell (the sanitizer preset) keep this stand-in; desktop builds link the real
// start-up routine from the shell instead.
#ifndef PELLORA_HAS_WINDOW_SHELL

#include "logging/log.hpp"

// Stands in for the start-up routine until the window shell exists; that work replaces this file.
namespace pellora {

int run(LaunchContext) {
    (void)logging::install(logging::Filter::from_environment());
    const logging::Logger log{"lib"};
    log.error("The window shell is not built yet; nothing to start");
    return 1;
}

}  // namespace pellora

#endif  // PELLORA_HAS_WINDOW_SHELL
