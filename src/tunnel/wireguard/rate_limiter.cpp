#include "tunnel/wireguard/rate_limiter.hpp"

namespace pellora::wireguard {

void RateLimiter::roll_window() {
    const auto now = clock_.now();
    if (now - window_start_ >= std::chrono::seconds{1}) {
        window_start_ = now;
        handshakes_ = 0;
    }
}

void RateLimiter::record_handshake() {
    roll_window();
    if (handshakes_ != UINT32_MAX) ++handshakes_;
}

}  // namespace pellora::wireguard
