#pragma once

#include "tunnel/bonding/bonding_mode.hpp"
#include "tunnel/bonding/channel_registry.hpp"

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <system_error>
#include <thread>

namespace pellora::bonding {

struct LayerShared;

// The multipath transport of one bonded connection: its channels, the bonding I/O thread that
// receives, measures and watches them, and the queue of datagrams released in sequence order.
class BondingLayer {
public:
    // Runs the first interface-watcher pass before it returns, so the first handshake never goes
    // out before a channel exists, then starts the I/O thread. Throws only when the kernel refuses
    // an eventfd, an epoll or timer handle, or the thread.
    static std::shared_ptr<BondingLayer> start(boost::asio::ip::udp::endpoint aggregator,
                                               ostrelwire::SessionToken session_token, BondingMode mode);
    ~BondingLayer();
    BondingLayer(const BondingLayer&) = delete;
    BondingLayer& operator=(const BondingLayer&) = delete;

    // Ends the I/O thread (waiting a bounded time) and releases the channel sockets; the channel
    // records stay for the status command. Idempotent.
    void shutdown();

    BondingMode mode() const noexcept { return mode_.load(std::memory_order_relaxed); }
    void set_mode(BondingMode mode) noexcept { mode_.store(mode, std::memory_order_relaxed); }
    std::uint32_t next_sequence() noexcept { return sequence_.fetch_add(1, std::memory_order_relaxed); }

    const std::shared_ptr<ChannelRegistry>& registry() const noexcept;

    // Packet-loop side, one thread only. Readable while released datagrams may be waiting.
    int ready_handle() const noexcept;
    // The next datagram in sequence order; would-block when none is ready.
    std::size_t receive(std::span<std::uint8_t> buffer, std::error_code& error) noexcept;

private:
    BondingLayer(std::shared_ptr<LayerShared> shared, BondingMode mode);

    std::shared_ptr<LayerShared> shared_;
    std::atomic<BondingMode> mode_;
    std::atomic<std::uint32_t> sequence_{0};
    std::thread io_thread_;
    std::future<void> io_done_;
};

}  // namespace pellora::bonding
