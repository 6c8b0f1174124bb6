#pragma once

#include "tunnel/wireguard/clock.hpp"
#include "tunnel/wireguard/outcome.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace pellora::wireguard::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
        out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
    std::array<std::uint8_t, N> out{};
    const Bytes bytes = from_hex(hex);
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

struct FakeClock final : Clock {
    std::chrono::nanoseconds monotonic{std::chrono::hours{1}};
    std::chrono::nanoseconds unix_base{std::chrono::seconds{1'750'000'000}};
    std::chrono::nanoseconds now() const override { return monotonic; }
    std::chrono::nanoseconds wall_now() const override { return unix_base + monotonic; }
    void advance(std::chrono::nanoseconds d) { monotonic += d; }
};

inline std::vector<Bytes> datagrams_of(const Outcome& outcome) {
    std::vector<Bytes> out;
    for (const auto d : outcome.datagrams()) out.emplace_back(d.begin(), d.end());
    return out;
}

}  // namespace pellora::wireguard::testing
