#include "desktop/launch.hpp"

#include "logging/log.hpp"

// Builds without the window shell (the sanitizer preset) link this stand-in for the window process's
// start-up routine.
namespace pellora {

int run(LaunchContext) {
    const logging::Logger log{"lib"};
    log.error("This build has no window shell (configured with PELLORA_BUILD_DESKTOP=OFF); nothing to start");
    return 1;
}

}  // namespace pellora
