#include "tunnel/receive_batch.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace pellora::tunnel {
namespace {

struct Socket {
    Socket() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)), 0);
        socklen_t length = sizeof(address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    }
    ~Socket() { ::close(fd); }
    std::vector<std::uint8_t> source() const {
        std::vector<std::uint8_t> bytes(6);
        std::memcpy(bytes.data(), &address.sin_addr, 4);
        std::memcpy(bytes.data() + 4, &address.sin_port, 2);
        return bytes;
    }
    int fd;
    sockaddr_in address{};
};

// More than one batch of datagrams from two senders, of every size from empty to the largest: each
// comes out whole, in order, with its own sender, and then the socket reads as empty.
TEST(ReceiveBatch, TakesMixedDatagramsWholeWithTheirSenders) {
    Socket receiver, first, second;
    const int room = 1 << 20;  // all of them queued at once
    ::setsockopt(receiver.fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
    const std::size_t total = ReceiveBatch::capacity + 3;
    const auto size_of = [](std::size_t i) -> std::size_t { return i == 5 ? 65507 : (i * 367) % 1600; };
    for (std::size_t i = 0; i < total; ++i) {
        const std::vector<std::uint8_t> datagram(size_of(i), static_cast<std::uint8_t>(i));
        const Socket& from = i % 3 == 0 ? second : first;
        ASSERT_EQ(::sendto(from.fd, datagram.data(), datagram.size(), 0,
                           reinterpret_cast<const sockaddr*>(&receiver.address), sizeof(receiver.address)),
                  static_cast<ssize_t>(datagram.size()));
    }

    ReceiveBatch batch;
    std::size_t seen = 0;
    std::error_code error;
    while (const std::size_t count = batch.receive_from(receiver.fd, error)) {
        ASSERT_LE(count, ReceiveBatch::capacity);
        for (std::size_t i = 0; i < count; ++i, ++seen) {
            SCOPED_TRACE(seen);
            const auto datagram = batch.datagram(i);
            ASSERT_EQ(datagram.size(), size_of(seen));
            if (!datagram.empty()) {
                EXPECT_EQ(datagram.front(), static_cast<std::uint8_t>(seen));
                EXPECT_EQ(datagram.back(), static_cast<std::uint8_t>(seen));
            }
            const auto source = batch.source(i);
            EXPECT_EQ(std::vector<std::uint8_t>(source.begin(), source.end()), (seen % 3 == 0 ? second : first).source());
        }
    }
    EXPECT_EQ(seen, total);
    EXPECT_EQ(error, std::errc::resource_unavailable_try_again);
}

}  // namespace
}  // namespace pellora::tunnel
