#include "tunnel/liveness.hpp"

namespace pellora::tunnel {
namespace {

// The first byte of every WireGuard message; the three after it are zero.
enum MessageType : std::uint8_t { Initiation = 1, Response = 2, CookieReply = 3, Data = 4 };
// A data message without payload: header (16) and tag (16).
constexpr std::size_t keepalive_size = 32;

}  // namespace

bool calls_for_answer(std::span<const std::uint8_t> sent) noexcept {
    if (sent.empty()) return false;
    switch (sent[0]) {
        case Initiation:
        case Response: return true;
        case Data: return sent.size() > keepalive_size;
        default: return false;
    }
}

bool is_answer(std::span<const std::uint8_t> accepted) noexcept {
    return !accepted.empty() && (accepted[0] == Response || accepted[0] == Data);
}

}  // namespace pellora::tunnel
