#pragma once

#include "tunnel/bonding/channel_manager.hpp"
#include "tunnel/bonding/clock.hpp"
#include "tunnel/bonding/control_datagrams.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace pellora::bonding {

// A ping prepared under the manager's write lock and sent after it is released.
struct QueuedPing {
    std::shared_ptr<DatagramSocket> socket;
    PingDatagram datagram;
};
using PingBatch = std::vector<QueuedPing>;

// Measures every channel and decides which may carry traffic. Keeps no state of its own: all it
// measures lives in the Channel records. The live layer drives it:
//   every TICK_INTERVAL: { write lock; tick(manager, pings); } send_pings(pings);
//   per pong:  rtt = measure_rtt(ts); { write lock; timeout = apply_pong(...); }
//              if (timeout) { reorder lock; set_timeout_ms(*timeout); }
class LinkMonitor {
public:
    static constexpr std::chrono::milliseconds TICK_INTERVAL{500};
    // A pong answering a ping older than this is no round-trip measurement: it is a clock step
    // or a forged timestamp, and wrapping subtraction would turn it into minutes.
    static constexpr std::uint32_t MAX_RTT_US = 60'000'000;

    explicit LinkMonitor(const Clock& clock) : clock_(clock) {}

    // Caller holds the manager's write lock. Replaces the content of `pings`.
    void tick(ChannelManager& manager, PingBatch& pings) const;

    // Read before taking the lock, so waiting for it does not count as round-trip time.
    // Empty when the sample is beyond MAX_RTT_US.
    std::optional<std::uint32_t> measure_rtt(std::uint32_t client_timestamp_us) const;

    // Caller holds the manager's write lock. Returns the reorder timeout in ms to set once the
    // lock is released, when at least two channels are Active.
    std::optional<std::uint64_t> apply_pong(ChannelManager& manager, std::uint16_t channel_id,
                                            std::optional<std::uint32_t> rtt_us) const;

    std::optional<std::uint64_t> handle_pong(ChannelManager& manager, std::uint16_t channel_id,
                                             std::uint32_t client_timestamp_us) const {
        return apply_pong(manager, channel_id, measure_rtt(client_timestamp_us));
    }

private:
    const Clock& clock_;
};

// Send errors are ignored: the next ticks count the missing pongs.
void send_pings(const PingBatch& pings) noexcept;

// The reorder timeout before the paths' delays are measured.
inline constexpr std::uint64_t INITIAL_REORDER_TIMEOUT_MS = 10;

// The reorder timeout for paths whose one-way delays differ by `spread_ms`.
constexpr std::uint64_t reorder_timeout_for_spread_ms(std::uint64_t spread_ms) noexcept {
    return std::min<std::uint64_t>(spread_ms, 95) + 5;
}

// min(spread / 2000, 95) + 5 ms over the Active channels' smoothed RTTs; empty below two.
std::optional<std::uint64_t> reorder_timeout_ms(const Channels& channels) noexcept;

}  // namespace pellora::bonding
