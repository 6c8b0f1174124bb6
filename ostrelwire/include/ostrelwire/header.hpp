#pragma once

#include "ostrelwire/expected.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace pellora::ostrelwire {

inline constexpr std::size_t HEADER_SIZE = 16;
inline constexpr std::uint8_t MAGIC = 0xB0;

inline constexpr std::uint8_t FLAG_REDUNDANT_COPY = 0x01;
inline constexpr std::uint8_t FLAG_CONTROL = 0x02;
// Bit 2 belongs to the relay; bits 3 to 7 are never passed on.
inline constexpr std::uint8_t FLAGS_KNOWN = 0x07;

// The 16 bytes in front of every bonded datagram, big-endian on the wire.
struct BondingHeader {
    std::uint8_t magic = MAGIC;
    std::uint8_t flags = 0;
    std::uint16_t channel_id = 0;
    std::uint32_t sequence = 0;
    std::uint32_t reserved32 = 0;
    std::uint16_t payload_len = 0;
    std::uint16_t reserved16 = 0;

    bool is_control() const noexcept { return (flags & FLAG_CONTROL) != 0; }

    // Fails with "Buffer too small for header" and writes nothing when the buffer is shorter than 16.
    Expected<void> write_to(std::span<std::uint8_t> buffer) const noexcept;

    // Does not compare payload_len with the data length: the caller knows what the datagram held.
    static Expected<BondingHeader> read_from(std::span<const std::uint8_t> data) noexcept;

    bool operator==(const BondingHeader&) const = default;
};

}  // namespace pellora::ostrelwire
