#pragma once

#include "tunnel/bonding/channel_manager.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace pellora::bonding {

// Decides, per datagram, which channels carry it. Used under the layer's scheduler mutex while
// the caller holds the channel manager's read lock.
class PacketScheduler {
public:
    using Selection = std::vector<const Channel*>;

    // Clears `out` and fills it with the channels to send on, in sending order (empty when none
    // is usable). Reserve `out` once: steady sending then allocates nothing.
    void select_channels(const Channels& channels, std::size_t len, BondingMode mode, Selection& out);

    // Deficit weighted round robin over a non-empty `usable` list; always returns one of them.
    const Channel* dwrr_select(std::span<const Channel* const> usable, std::size_t len);

    // max(tx_bps, 10 kbit/s) x (1 - loss) / (srtt in units of 100 ms + 1).
    static float weight(const Channel& channel) noexcept;

    float deficit(std::uint16_t channel_id) const noexcept;
    std::size_t cursor() const noexcept { return cursor_; }

private:
    std::unordered_map<std::uint16_t, float> deficits_;
    std::size_t cursor_ = 0;
    std::vector<float> weights_;  // scratch, index-aligned with `usable`
};

}  // namespace pellora::bonding
