#include "tunnel/bonding/link_monitor.hpp"

#include "logging/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace pellora::bonding {
namespace {

const logging::Logger log{"tunnel::bonding::link_monitor"};

constexpr std::uint32_t FAILED_AFTER = 5;
constexpr std::uint32_t DEGRADED_AFTER = 2;
constexpr std::uint32_t RECOVERED_AFTER = 3;
constexpr double RATE_WINDOW_S = 0.5;

std::uint64_t saturate_to_u64(double value) noexcept {
    if (!(value > 0.0)) return 0;
    constexpr double limit = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
    if (value >= limit) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

void close_rate_window(Channel& channel, std::chrono::nanoseconds now) noexcept {
    const double elapsed = std::chrono::duration<double>(now - channel.rate_window_start).count();
    if (elapsed < RATE_WINDOW_S) return;
    const std::uint64_t bytes = channel.bytes_sent.exchange(0, std::memory_order_relaxed);
    channel.tx_bps = saturate_to_u64(static_cast<double>(bytes) * 8.0 / elapsed);
    channel.rate_window_start = now;
}

// Counts pings sent, not ticks: a Failed channel skips every other second's pings, and counting
// those skipped ticks as unanswered would break every run of pongs before it reached three, so a
// Failed path could never recover. A channel whose last ping is unanswered still counts as failing
// in every tick, pinged or not.
void count_unanswered_ping(Channel& channel) {
    if (channel.pings_outstanding == 0) return;
    channel.loss = channel.loss * 0.8f + 0.2f;
    ++channel.consecutive_failures;
    channel.consecutive_successes = 0;
    if (channel.consecutive_failures >= FAILED_AFTER && channel.state != ChannelState::Failed &&
        channel.state != ChannelState::Disabled) {
        log.warn(fmt::format("Bonding: Channel {} ({}) marked FAILED", channel.id, channel.name));
        channel.state = ChannelState::Failed;
    } else if (channel.consecutive_failures >= DEGRADED_AFTER && channel.state == ChannelState::Active) {
        log.warn(fmt::format("Bonding: Channel {} ({}) marked DEGRADED", channel.id, channel.name));
        channel.state = ChannelState::Degraded;
    }
}

// RFC 6298 smoothing (gains 1/8 and 1/4) in integer microseconds; the variation uses the old mean.
void smooth_rtt(Channel& channel, std::uint32_t rtt) noexcept {
    if (channel.srtt_us == 0) {
        channel.srtt_us = rtt;
        channel.rttvar_us = rtt / 2;
        return;
    }
    const std::uint32_t deviation = channel.srtt_us > rtt ? channel.srtt_us - rtt : rtt - channel.srtt_us;
    channel.rttvar_us = (3 * channel.rttvar_us + deviation) / 4;
    channel.srtt_us = (7 * channel.srtt_us + rtt) / 8;
}

void count_pong(Channel& channel) {
    channel.pings_outstanding = 0;
    channel.consecutive_failures = 0;
    channel.loss = channel.loss * 0.8f;
    ++channel.consecutive_successes;
    if (channel.consecutive_successes < RECOVERED_AFTER) {
        if (channel.state == ChannelState::Initializing) channel.state = ChannelState::Active;
    } else if (channel.state == ChannelState::Degraded || channel.state == ChannelState::Failed) {
        log.info(fmt::format("Bonding: Channel {} ({}) RECOVERED to Active", channel.id, channel.name));
        channel.state = ChannelState::Active;
    }
}

}  // namespace

void LinkMonitor::tick(ChannelManager& manager, PingBatch& pings) const {
    pings.clear();
    const std::uint32_t ts = wall_clock_us32(clock_.wall_now());
    const bool odd_second = (ts / 1'000'000) % 2 == 1;
    const std::chrono::nanoseconds now = clock_.now();
    for (Channel& channel : manager.channels) {
        close_rate_window(channel, now);
        count_unanswered_ping(channel);
        // A failed path still gets every other second's ping, so that it can come back.
        if (channel.state == ChannelState::Failed && odd_second) continue;
        ++channel.pings_outstanding;
        pings.push_back({channel.socket, ping_datagram(channel.id, ts)});
    }
}

std::optional<std::uint32_t> LinkMonitor::measure_rtt(std::uint32_t client_timestamp_us) const {
    const std::chrono::nanoseconds wall = clock_.wall_now();
    if (wall.count() < 0) return 0;
    // Wrapping subtraction: a ping sent just before the 32-bit clock wraps still measures right.
    const std::uint32_t rtt = wall_clock_us32(wall) - client_timestamp_us;
    if (rtt > MAX_RTT_US) return std::nullopt;
    return rtt;
}

std::optional<std::uint64_t> LinkMonitor::apply_pong(ChannelManager& manager, std::uint16_t channel_id,
                                                     std::optional<std::uint32_t> rtt_us) const {
    if (Channel* channel = manager.find(channel_id)) {
        if (rtt_us) smooth_rtt(*channel, *rtt_us);
        count_pong(*channel);
    }
    return reorder_timeout_ms(manager.channels);
}

std::optional<std::uint64_t> reorder_timeout_ms(const Channels& channels) noexcept {
    std::size_t active = 0;
    std::uint32_t lowest = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t highest = 0;
    for (const Channel& channel : channels) {
        if (channel.state != ChannelState::Active) continue;
        ++active;
        lowest = std::min(lowest, channel.srtt_us);
        highest = std::max(highest, channel.srtt_us);
    }
    if (active < 2) return std::nullopt;
    return reorder_timeout_for_spread_ms((highest - lowest) / 2000);  // half the RTT spread, in ms
}

void send_pings(const PingBatch& pings) noexcept {
    for (const QueuedPing& ping : pings) {
        if (ping.socket) (void)ping.socket->send(ping.datagram);
    }
}

}  // namespace pellora::bonding
