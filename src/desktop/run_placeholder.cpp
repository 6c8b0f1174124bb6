#include "desktop/launch.hpp"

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
