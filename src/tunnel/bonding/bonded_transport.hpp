#pragma once

#include "tunnel/bonding/bonding_layer.hpp"
#include "tunnel/bonding/scheduler.hpp"
#include "tunnel/transport.hpp"

#include <array>
#include <memory>
#include <vector>

namespace pellora::bonding {

// The packet loop's bonded network side. Sends frame each datagram and put it on the channels the
// scheduler picks; receives take the layer's datagrams in sequence order. One thread only.
class BondedTransport final : public tunnel::TransportLayer {
public:
    explicit BondedTransport(std::shared_ptr<BondingLayer> layer);

    int native_handle() const override { return layer_->ready_handle(); }
    // Fails with "No active bonding channels available" when no channel is usable, and with the
    // last socket error when no copy went out.
    void send(std::span<const std::uint8_t> datagram, std::error_code& error) override;
    std::size_t recv(std::span<std::uint8_t> buffer, std::error_code& error) override;
    // "No bonding channel is working" once every channel has been Failed or Disabled (or there has
    // been none) for the limit.
    std::optional<std::string_view> lasting_failure(std::chrono::nanoseconds now,
                                                    const tunnel::LivenessLimits& limits) override;

    static constexpr std::size_t FIXED_BUFFER = 1516;

private:
    // Copies the registry's channels when they changed since the last send; steady sending takes
    // no lock and allocates nothing.
    void refresh();
    const Channel& shared_record(const Channel* copy) const noexcept;

    std::shared_ptr<BondingLayer> layer_;
    std::uint64_t seen_generation_ = ~std::uint64_t{0};
    Channels copies_;
    std::vector<const Channel*> records_;  // index-aligned with copies_
    PacketScheduler scheduler_;
    PacketScheduler::Selection selection_;
    std::array<std::uint8_t, FIXED_BUFFER> fixed_{};
    std::vector<std::uint8_t> oversized_;
    tunnel::OutageTimer no_working_channel_;
};

}  // namespace pellora::bonding
