#pragma once

#include "tunnel/bonding/channel_registry.hpp"
#include "tunnel/bonding/channel_socket.hpp"
#include "tunnel/bonding/clock.hpp"
#include "tunnel/bonding/link_monitor.hpp"
#include "tunnel/bonding/reorder_buffer.hpp"
#include "tunnel/bonding/spsc_ring.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pellora::bonding {

using Payload = ReorderBuffer::Payload;

inline constexpr std::size_t READY_CAPACITY = 2048;
inline constexpr std::size_t POOL_SIZE = READY_CAPACITY;
// Room for a WireGuard datagram at the bonded MTU; a larger one grows its buffer once.
inline constexpr std::size_t POOLED_PAYLOAD_BYTES = 2048;

// What the bonding I/O thread shares with the layer and the packet loop: the channel registry, the
// released datagrams on their way to the loop and their buffers on the way back, and two wake-ups.
struct LayerShared {
    LayerShared(boost::asio::ip::udp::endpoint aggregator);
    ~LayerShared();
    LayerShared(const LayerShared&) = delete;
    LayerShared& operator=(const LayerShared&) = delete;

    std::shared_ptr<ChannelRegistry> registry;
    SpscRing<Payload, READY_CAPACITY> ready;         // I/O thread -> packet loop, in sequence order
    SpscRing<Payload, POOL_SIZE> returned;           // packet loop -> I/O thread, emptied buffers
    // -1 when the kernel refused them; the layer's start checks.
    int ready_event = -1;                            // readable while `ready` may hold datagrams
    int stop_event = -1;
};

// The bonding I/O thread: one epoll loop over every channel socket, the interface watcher's 2 s
// timer, the link monitor's 500 ms timer and the reorder deadline. Only this thread touches the
// reorder buffer, the buffer pool and the per-channel socket records.
class BondingIo {
public:
    BondingIo(std::shared_ptr<LayerShared> shared, ostrelwire::SessionToken session_token);
    ~BondingIo();
    BondingIo(const BondingIo&) = delete;
    BondingIo& operator=(const BondingIo&) = delete;

    // One interface-watcher pass; the layer runs the first one before the packet loop starts.
    void watch_pass();
    // Until the stop event; returns false when the loop could not be set up.
    bool run();

private:
    void close_handles() noexcept;
    struct LiveChannel {
        std::uint16_t id = 0;
        std::string name;
        boost::asio::ip::address_v4 ip;
        unsigned index = 0;
        std::shared_ptr<ChannelSocket> socket;
        bool acked = false;
        std::chrono::steady_clock::time_point last_error_log{};
        std::uint64_t errors_since_log = 0;
    };

    void create_channel(const InterfaceEntry& entry);
    void rebind_channel(LiveChannel& live, const InterfaceEntry& entry);
    void announce(const LiveChannel& live);
    void serve_channel(std::size_t index);
    void note_receive_error(LiveChannel& live, int error);
    void handle_datagram(LiveChannel& live, std::span<const std::uint8_t> datagram);
    void handle_control(std::uint16_t channel_id, std::span<const std::uint8_t> payload);
    void handle_data(std::uint32_t sequence, std::span<const std::uint8_t> payload);
    void monitor_tick();
    void deliver_released();
    void arm_reorder_timer();
    void reclaim_buffers();
    void watch(int fd, std::uint64_t tag);
    void unwatch(int fd);

    std::shared_ptr<LayerShared> shared_;
    ostrelwire::SessionToken session_token_;
    SystemClock clock_;
    LinkMonitor monitor_{clock_};
    ReorderBuffer reorder_{INITIAL_REORDER_TIMEOUT_MS, clock_};
    std::vector<LiveChannel> live_;
    std::vector<Payload> pool_;
    ReorderBuffer::Released released_;
    PingBatch pings_;
    std::vector<std::uint8_t> scratch_ = std::vector<std::uint8_t>(65536);
    int epoll_ = -1;
    int watcher_timer_ = -1;
    int monitor_timer_ = -1;
    int reorder_timer_ = -1;
};

}  // namespace pellora::bonding
