#pragma once

#include "tunnel/wireguard/source.hpp"

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>

namespace pellora::tunnel {

// Datagrams taken from a UDP socket by one recvmmsg call, into buffers allocated once. A single loop
// thread then pays one system call for up to `capacity` datagrams, which decides how fast a flood of
// handshake messages drains before the kernel starts dropping what arrives behind it.
class ReceiveBatch {
public:
    static constexpr std::size_t capacity = 32;
    // Every slot holds the largest UDP datagram, so none is ever cut short.
    static constexpr std::size_t slot_bytes = 65536;

    ReceiveBatch();
    ReceiveBatch(const ReceiveBatch&) = delete;
    ReceiveBatch& operator=(const ReceiveBatch&) = delete;

    // Replaces the contents with what `fd` has queued, without waiting. The count, or 0 with `error`
    // set (would-block when nothing is queued).
    std::size_t receive_from(int fd, std::error_code& error);
    // For transports that take one datagram at a time: slot 0 to write into, then set_single(length).
    std::span<std::uint8_t> single_slot() { return {slot(0), slot_bytes}; }
    void set_single(std::size_t length);

    std::size_t size() const { return count_; }
    std::span<const std::uint8_t> datagram(std::size_t i) const { return {slot(i), messages_[i].msg_len}; }
    // The sender as address bytes then port, both in network order (the form the session binds cookies
    // to); empty when the transport did not say.
    std::span<const std::uint8_t> source(std::size_t i) const { return {sources_[i].data(), source_lengths_[i]}; }
    // The sender's socket address, for a reply to it; only after receive_from.
    const sockaddr_storage& address(std::size_t i) const { return addresses_[i]; }

private:
    std::uint8_t* slot(std::size_t i) const { return buffers_.get() + i * slot_bytes; }

    std::unique_ptr<std::uint8_t[]> buffers_;
    std::array<iovec, capacity> vectors_{};
    std::array<sockaddr_storage, capacity> addresses_{};
    std::array<mmsghdr, capacity> messages_{};
    std::array<std::array<std::uint8_t, wireguard::max_source_bytes>, capacity> sources_{};
    std::array<std::uint8_t, capacity> source_lengths_{};
    std::size_t count_ = 0;
};

}  // namespace pellora::tunnel
