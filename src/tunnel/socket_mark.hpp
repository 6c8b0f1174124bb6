#pragma once

#include <cstdint>

namespace pellora::tunnel {

// Carried by the tunnel's own UDP sockets so that firewall rules of ours (the QUIC drop) can let
// the relay's datagrams through even when its port is 443.
inline constexpr std::uint32_t kTunnelSocketMark = 0x50454c;

}  // namespace pellora::tunnel
