#pragma once

#include <cstddef>

namespace pellora::wireguard {

// A datagram's sender as the session takes it, and binds cookies to: address bytes then port, both in
// network order. At most an IPv6 address and a port.
inline constexpr std::size_t max_source_bytes = 18;

}  // namespace pellora::wireguard
