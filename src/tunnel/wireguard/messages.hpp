#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

// Wire layouts of the four message types. All integers are little-endian.
namespace pellora::wireguard::wire {

inline constexpr std::uint8_t type_initiation = 1;
inline constexpr std::uint8_t type_response = 2;
inline constexpr std::uint8_t type_cookie_reply = 3;
inline constexpr std::uint8_t type_data = 4;

// type(1) reserved(3) sender(4) ephemeral(32) static(32+16) timestamp(12+16) mac1(16) mac2(16)
namespace initiation {
inline constexpr std::size_t sender = 4, ephemeral = 8, encrypted_static = 40, encrypted_timestamp = 88,
                             mac1 = 116, mac2 = 132, size = 148;
}
// type(1) reserved(3) sender(4) receiver(4) ephemeral(32) empty(0+16) mac1(16) mac2(16)
namespace response {
inline constexpr std::size_t sender = 4, receiver = 8, ephemeral = 12, encrypted_nothing = 44, mac1 = 60, mac2 = 76,
                             size = 92;
}
// type(1) reserved(3) receiver(4) nonce(24) cookie(16+16)
namespace cookie_reply {
inline constexpr std::size_t receiver = 4, nonce = 8, encrypted_cookie = 32, size = 64;
}
// type(1) reserved(3) receiver(4) counter(8) packet(n+16)
namespace data {
inline constexpr std::size_t receiver = 4, counter = 8, payload = 16, min_size = 32;
}

inline void store_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
    return std::uint64_t{load_le32(p)} | std::uint64_t{load_le32(p + 4)} << 32;
}

// The first four bytes: the type and three reserved zero bytes.
inline void store_header(std::uint8_t* p, std::uint8_t type) { store_le32(p, type); }

}  // namespace pellora::wireguard::wire
