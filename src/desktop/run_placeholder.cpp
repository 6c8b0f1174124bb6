#include "desktop/launch.hpp"

#include "logging/log.hpp"

// Builds without the window shell (the sanitizer preset) link this stand-in for the window process's
// start-up routine.
namespace pellora {

int run(LaunchContext) {
    const logging::Logger log{"lib"};
    log.error("The window shell is not built; nothing to start");
    return 1;
}

}  // namespace pellora
