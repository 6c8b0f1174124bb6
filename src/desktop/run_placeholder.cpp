#include "desktop/launch.hpp"

// Builds without the window shell (the sanitizer preset) keep this stand-in; desktop builds link the real
// start-up routine from the shell instead.
#ifndef PELLORA_HAS_WINDOW_SHELL

#include "logging/log.hpp"

// Builds configured without the desktop shell have no window to open.
namespace pellora {

int run(LaunchContext) {
    (void)logging::install(logging::Filter::from_environment());
    const logging::Logger log{"lib"};
    log.error("This build has no window shell (configured with PELLORA_BUILD_DESKTOP=OFF); nothing to start");
    return 1;
}

}  // namespace pellora

#endif  // PELLORA_HAS_WINDOW_SHELL
