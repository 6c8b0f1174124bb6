#include "tunnel/wireguard/tai64n.hpp"

#include <algorithm>

namespace pellora::wireguard {

Tai64n tai64n_from_unix(std::chrono::nanoseconds since_epoch) {
    constexpr std::uint64_t tai_offset = 0x400000000000000aULL;  // 2^62 plus the 10 s TAI-UTC base
    const auto count = std::max<std::int64_t>(since_epoch.count(), 0);
    const std::uint64_t seconds = tai_offset + static_cast<std::uint64_t>(count / 1'000'000'000);
    const auto nanoseconds = static_cast<std::uint32_t>(count % 1'000'000'000);
    Tai64n label{};
    for (int i = 0; i < 8; ++i) label[i] = static_cast<std::uint8_t>(seconds >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) label[8 + i] = static_cast<std::uint8_t>(nanoseconds >> (24 - 8 * i));
    return label;
}

bool tai64n_after(const Tai64n& candidate, const Tai64n& reference) {
    return std::lexicographical_compare(reference.begin(), reference.end(), candidate.begin(), candidate.end());
}

}  // namespace pellora::wireguard
