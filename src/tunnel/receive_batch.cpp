#include "tunnel/receive_batch.hpp"

#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace pellora::tunnel {

// Left uninitialised: the kernel writes what it delivers, and untouched pages of the 2 MiB cost nothing.
ReceiveBatch::ReceiveBatch() : buffers_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity * slot_bytes)) {
    for (std::size_t i = 0; i < capacity; ++i) {
        vectors_[i] = iovec{slot(i), slot_bytes};
        messages_[i].msg_hdr.msg_iov = &vectors_[i];
        messages_[i].msg_hdr.msg_iovlen = 1;
        messages_[i].msg_hdr.msg_name = &addresses_[i];
    }
}

std::size_t ReceiveBatch::receive_from(int fd, std::error_code& error) {
    count_ = 0;
    for (auto& message : messages_) message.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    const int n = ::recvmmsg(fd, messages_.data(), capacity, MSG_DONTWAIT, nullptr);
    if (n <= 0) {
        error.assign(n < 0 ? errno : EAGAIN, std::generic_category());
        return 0;
    }
    error.clear();
    count_ = static_cast<std::size_t>(n);
    for (std::size_t i = 0; i < count_; ++i) {
        auto& source = sources_[i];
        const auto& address = addresses_[i];
        if (address.ss_family == AF_INET && messages_[i].msg_hdr.msg_namelen >= sizeof(sockaddr_in)) {
            const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
            std::memcpy(source.data(), &v4.sin_addr, 4);
            std::memcpy(source.data() + 4, &v4.sin_port, 2);
            source_lengths_[i] = 6;
        } else if (address.ss_family == AF_INET6 && messages_[i].msg_hdr.msg_namelen >= sizeof(sockaddr_in6)) {
            const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
            std::memcpy(source.data(), &v6.sin6_addr, 16);
            std::memcpy(source.data() + 16, &v6.sin6_port, 2);
            source_lengths_[i] = 18;
        } else {
            source_lengths_[i] = 0;
        }
    }
    return count_;
}

void ReceiveBatch::set_single(std::size_t length) {
    messages_[0].msg_len = static_cast<unsigned>(length);
    source_lengths_[0] = 0;
    count_ = 1;
}

}  // namespace pellora::tunnel
