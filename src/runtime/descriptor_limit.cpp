#include "runtime/descriptor_limit.hpp"

#include <sys/resource.h>

#include <filesystem>
#include <system_error>

namespace pellora::runtime {

void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

std::size_t descriptors_left() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    std::size_t open = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error))
        ++open;
    const std::size_t soft = limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(1) << 20 : limit.rlim_cur;
    return soft > open ? soft - open : 0;
}

}  // namespace pellora::runtime
