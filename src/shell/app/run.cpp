#include "desktop/launch.hpp"

#include "logging/log.hpp"

namespace pellora {

int run(LaunchContext) {
    (void)logging::install(logging::Filter::from_environment());
    const logging::Logger log{"lib"};
    log.error("The window shell is not built yet; nothing to start");
    return 1;
}

}  // namespace pellora
