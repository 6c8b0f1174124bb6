#include "tunnel/wireguard/keypair.hpp"

#include <algorithm>

namespace pellora::wireguard {

bool ReplayWindow::may_accept(std::uint64_t counter) const {
    if (counter >= reject_after_messages) return false;
    if (counter >= next_) return true;
    if (next_ - counter > size) return false;  // fell out of the window
    const std::uint64_t word = (counter / word_bits) % words;
    return (bitmap_[word] & (1ULL << (counter % word_bits))) == 0;
}

bool ReplayWindow::accept(std::uint64_t counter) {
    if (!may_accept(counter)) return false;
    if (counter >= next_) {
        // Clear the words the window slides onto; they still hold bits from one lap of the ring ago.
        const std::uint64_t first = next_ == 0 ? 0 : (next_ - 1) / word_bits + 1;
        const std::uint64_t last = counter / word_bits;
        for (std::uint64_t w = std::max(first, last >= words ? last - words + 1 : 0); w <= last; ++w)
            bitmap_[w % words] = 0;
        next_ = counter + 1;
    }
    bitmap_[(counter / word_bits) % words] |= 1ULL << (counter % word_bits);
    return true;
}

Keypair::Keypair(const noise::TransportKeys& keys, std::uint32_t local, std::uint32_t remote, bool initiator,
                 std::chrono::nanoseconds now)
    : local_index(local),
      remote_index(remote),
      we_initiated(initiator),
      created_at(now),
      sender(keys.send, crypto::TransportCipher::Direction::Seal),
      receiver(keys.receive, crypto::TransportCipher::Direction::Open) {}

}  // namespace pellora::wireguard
