#pragma once

#include "private_namespaces.hpp"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <string>

namespace pellora::updater::testing {

// `body` in private network and mount namespaces with a /tmp and a /var/cache of their own and
// loopback up, so files made there for other users, and the fake site, vanish with it. Build
// everything inside `body`: the fork happens before any thread of the test starts.
inline ::testing::AssertionResult in_private_tmp(const std::function<std::string()>& body) {
    return testing_support::in_private_namespaces([&]() -> std::string {
        if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return "mounting a private /tmp failed";
        if (::mount("tmpfs", "/var/cache", "tmpfs", 0, "mode=0755") != 0) return "mounting a private /var/cache failed";
        int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strcpy(request.ifr_name, "lo");
        const bool up = socket >= 0 && ::ioctl(socket, SIOCGIFFLAGS, &request) == 0 &&
                        (request.ifr_flags |= IFF_UP, ::ioctl(socket, SIOCSIFFLAGS, &request) == 0);
        if (socket >= 0) ::close(socket);
        if (!up) return "bringing loopback up failed";
        return body();
    });
}

}  // namespace pellora::updater::testing
