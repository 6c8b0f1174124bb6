#include "tunnel/bonding/bonded_transport.hpp"

#include "ostrelwire/header.hpp"
#include "tunnel/bonding/bonding_errors.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

namespace pellora::bonding {

BondedTransport::BondedTransport(std::shared_ptr<BondingLayer> layer) : layer_(std::move(layer)) {
    selection_.reserve(64);
    records_.reserve(64);
    oversized_.reserve(ostrelwire::HEADER_SIZE + std::numeric_limits<std::uint16_t>::max());
}

void BondedTransport::refresh() {
    const ChannelRegistry& registry = *layer_->registry();
    const std::uint64_t generation = registry.generation.load(std::memory_order_acquire);
    if (generation == seen_generation_) return;
    std::lock_guard lock(registry.mutex);
    const Channels& channels = registry.manager.channels;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const Channel& source = channels[i];
        if (i == copies_.size()) {
            copies_.emplace_back(source.id, source.name, source.interface_type, source.socket, source.rate_window_start);
            records_.push_back(&source);  // channels are never removed, so the record stays put
        }
        Channel& copy = copies_[i];
        copy.socket = source.socket;
        copy.tx_bps = source.tx_bps;
        copy.srtt_us = source.srtt_us;
        copy.rttvar_us = source.rttvar_us;
        copy.loss = source.loss;
        copy.state = source.state;
    }
    seen_generation_ = generation;
}

std::optional<std::string_view> BondedTransport::lasting_failure(std::chrono::nanoseconds now,
                                                                 const tunnel::LivenessLimits& limits) {
    refresh();
    // A Degraded channel still answers some pings and may recover; only Failed and Disabled carry nothing.
    const bool any_working = std::any_of(copies_.begin(), copies_.end(), [](const Channel& channel) {
        return channel.state != ChannelState::Failed && channel.state != ChannelState::Disabled;
    });
    if (any_working) {
        no_working_channel_.ended();
        return std::nullopt;
    }
    no_working_channel_.holds(now);
    if (!no_working_channel_.lasted(now, limits.channel_outage)) return std::nullopt;
    return tunnel::no_working_channel;
}

const Channel& BondedTransport::shared_record(const Channel* copy) const noexcept {
    for (std::size_t i = 0; i < copies_.size(); ++i) {
        if (&copies_[i] == copy) return *records_[i];
    }
    return *copy;
}

void BondedTransport::send(std::span<const std::uint8_t> datagram, std::error_code& error) {
    const std::size_t len = datagram.size();
    const std::uint32_t sequence = layer_->next_sequence();  // used up even when the send fails
    if (len > std::numeric_limits<std::uint16_t>::max()) {
        error = std::make_error_code(std::errc::message_size);
        return;
    }
    refresh();
    const BondingMode mode = layer_->mode();
    scheduler_.select_channels(copies_, len, mode, selection_);
    if (selection_.empty()) {
        error = BondingError::NoActiveChannels;
        return;
    }
    const std::size_t total = ostrelwire::HEADER_SIZE + len;
    std::span<std::uint8_t> frame;
    if (total <= FIXED_BUFFER) {
        frame = std::span(fixed_).first(total);
    } else {
        oversized_.resize(total);
        frame = oversized_;
    }
    std::memcpy(frame.data() + ostrelwire::HEADER_SIZE, datagram.data(), len);
    ostrelwire::BondingHeader header{.sequence = sequence, .payload_len = static_cast<std::uint16_t>(len)};

    bool any_sent = false;
    int last_errno = ENOTCONN;
    for (std::size_t i = 0; i < selection_.size(); ++i) {
        const Channel* channel = selection_[i];
        header.channel_id = channel->id;
        header.flags = (i > 0 && mode == BondingMode::Redundant) ? ostrelwire::FLAG_REDUNDANT_COPY : 0;
        (void)header.write_to(frame);
        if (channel->socket && channel->socket->send(frame)) {
            shared_record(channel).count_sent(total);
            any_sent = true;
        } else if (channel->socket) {
            last_errno = errno;
        }
    }
    if (any_sent) {
        error.clear();
    } else {
        error.assign(last_errno, std::generic_category());
    }
}

std::size_t BondedTransport::recv(std::span<std::uint8_t> buffer, std::error_code& error) {
    return layer_->receive(buffer, error);
}

}  // namespace pellora::bonding
