#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace pellora::wireguard {

// The 12-byte TAI64N label: big-endian seconds (with the 2^62 TAI offset) then big-endian
// nanoseconds, so that byte order is time order.
using Tai64n = std::array<std::uint8_t, 12>;

Tai64n tai64n_from_unix(std::chrono::nanoseconds since_epoch);
// Byte-wise comparison is exactly chronological comparison for well-formed labels.
bool tai64n_after(const Tai64n& candidate, const Tai64n& reference);

}  // namespace pellora::wireguard
