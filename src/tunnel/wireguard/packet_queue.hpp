#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pellora::wireguard {

// Packets handed to us before there is a keypair to send them with. Bounded in count and bytes, with
// its storage allocated once; when full the oldest packet goes, as a stale packet is the least useful.
class PacketQueue {
public:
    static constexpr std::size_t max_packets = 32;
    static constexpr std::size_t storage_bytes = 64 * 1024;

    PacketQueue() : storage_(storage_bytes) {}

    // False when the packet can never fit and was dropped.
    bool push(std::span<const std::uint8_t> packet);
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    std::span<const std::uint8_t> front() const;
    void pop();
    void clear();

private:
    struct Entry {
        std::size_t offset;
        std::size_t length;
    };
    void compact();
    std::size_t used_end() const;

    std::vector<std::uint8_t> storage_;
    std::array<Entry, max_packets> entries_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace pellora::wireguard
