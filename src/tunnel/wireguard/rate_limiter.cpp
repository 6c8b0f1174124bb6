#include "tunnel/wireguard/rate_limiter.hpp"

#include "tunnel/wireguard/crypto.hpp"

#include <algorithm>

namespace pellora::wireguard {

// A seed of our own per limiter keeps a sender from choosing its slot from outside.
RateLimiter::RateLimiter(const Clock& clock, std::uint32_t handshakes_per_second)
    : clock_(clock), limit_(handshakes_per_second), slot_seed_(crypto::random_u32()) {}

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

std::size_t RateLimiter::slot_of(std::span<const std::uint8_t> source) const {
    std::uint32_t hash = 2166136261u ^ slot_seed_;  // FNV-1a
    for (const std::uint8_t byte : source) hash = (hash ^ byte) * 16777619u;
    return hash % sender_slots;
}

bool RateLimiter::allow_cookie_reply(std::span<const std::uint8_t> source) {
    if (source.empty() || source.size() > max_source_bytes) return true;
    const auto now = clock_.now();
    Sender& sender = senders_[slot_of(source)];
    const bool same = sender.source_length == source.size() && std::equal(source.begin(), source.end(), sender.source.begin());
    if (!same) {
        std::copy(source.begin(), source.end(), sender.source.begin());
        sender.source_length = static_cast<std::uint8_t>(source.size());
        sender.replies_left = cookie_reply_burst;
        sender.refilled_at = now;
    } else if (const auto earned = (now - sender.refilled_at) / cookie_reply_interval; earned > 0) {
        const auto room = cookie_reply_burst - sender.replies_left;
        sender.replies_left += static_cast<std::uint32_t>(std::min<std::int64_t>(earned, room));
        sender.refilled_at = sender.replies_left == cookie_reply_burst ? now : sender.refilled_at + earned * cookie_reply_interval;
    }
    if (sender.replies_left == 0) return false;
    --sender.replies_left;
    return true;
}

}  // namespace pellora::wireguard
