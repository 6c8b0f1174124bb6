#include "tunnel/bonding/scheduler.hpp"

#include <algorithm>

namespace pellora::bonding {
namespace {

constexpr std::size_t QUALITY_SMALL_DATAGRAM = 200;
constexpr float MIN_RATE_BPS = 10'000.0f;

const Channel* lowest_rtt(std::span<const Channel* const> usable) noexcept {
    const Channel* best = usable.front();
    for (const Channel* channel : usable) {
        if (channel->srtt_us < best->srtt_us) best = channel;  // strict: the earliest wins a tie
    }
    return best;
}

}  // namespace

float PacketScheduler::weight(const Channel& channel) noexcept {
    const float rate = std::max(static_cast<float>(channel.tx_bps), MIN_RATE_BPS);
    return rate * (1.0f - channel.loss) / (static_cast<float>(channel.srtt_us) / 100'000.0f + 1.0f);
}

float PacketScheduler::deficit(std::uint16_t channel_id) const noexcept {
    const auto it = deficits_.find(channel_id);
    return it == deficits_.end() ? 0.0f : it->second;
}

void PacketScheduler::select_channels(const Channels& channels, std::size_t len, BondingMode mode, Selection& out) {
    out.clear();
    for (const Channel& channel : channels) {
        if (channel.usable()) out.push_back(&channel);
    }
    if (out.empty() || mode == BondingMode::Redundant) return;
    const Channel* chosen = (mode == BondingMode::Quality && len < QUALITY_SMALL_DATAGRAM) ? lowest_rtt(out)
                                                                                            : dwrr_select(out, len);
    out.assign(1, chosen);
}

// A weight in bit/s credited against a quantum in bits would pass every visit once a channel
// carries more than ~20 kbit/s, which is plain round robin. Crediting each visit with the quantum
// scaled by the channel's share of the largest weight keeps the weights in force; the cap of two
// quanta stops an idle channel from hoarding credit and then taking a burst.
const Channel* PacketScheduler::dwrr_select(std::span<const Channel* const> usable, std::size_t len) {
    const std::size_t n = usable.size();
    weights_.resize(n);
    float largest = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        deficits_.try_emplace(usable[i]->id, 0.0f);
        weights_[i] = weight(*usable[i]);
        largest = std::max(largest, weights_[i]);
    }
    const float quantum = static_cast<float>(len) * 8.0f;
    const float cap = 2.0f * quantum;

    for (std::size_t visit = 0; visit < 2 * n; ++visit) {
        cursor_ = (cursor_ + 1) % n;
        float& deficit = deficits_.find(usable[cursor_]->id)->second;
        const float credit = largest > 0.0f ? quantum * (weights_[cursor_] / largest) : 0.0f;
        deficit = std::min(deficit + credit, cap);
        if (deficit >= quantum) {
            deficit -= quantum;
            return usable[cursor_];
        }
    }
    cursor_ = (cursor_ + 1) % n;
    return usable[cursor_];
}

}  // namespace pellora::bonding
