#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace pellora::testing_support {

// Shuts down this process's UDP socket connected to port `port`, as a failing transport would.
inline bool shut_down_udp_socket_to(std::uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        int type = 0;
        socklen_t type_length = sizeof(type);
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_DGRAM) continue;
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) continue;
        if (ntohs(peer.sin_port) == port) return ::shutdown(fd, SHUT_RDWR) == 0;
    }
    return false;
}

}  // namespace pellora::testing_support
