#pragma once

#include "dns_filter/dns_filter.hpp"
#include "runtime/watch.hpp"
#include "tunnel/liveness.hpp"
#include "tunnel/transport.hpp"
#include "tunnel/tun_device.hpp"
#include "tunnel/wireguard/crypto.hpp"
#include "tunnel/wireguard/secret_key.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

// The data path of one connection: a thread of its own with one epoll loop over the TUN device, the
// transport, the stop signal and the 250 ms timer.
namespace pellora::tunnel {

// A boolean the loop watches; every set() wakes it, and it reads the latest value.
class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void set(bool stop);
    bool value() const { return value_.load(std::memory_order_acquire); }
    int native_handle() const { return event_fd_; }
    void consume_wakeup();

private:
    std::atomic<bool> value_{false};
    int event_fd_;
};

// Bytes counted by the loop, read by the status command without a lock.
struct TrafficCounters {
    std::atomic<std::uint64_t> bytes_tx{0};
    std::atomic<std::uint64_t> bytes_rx{0};
};

// Lets the manager see whether the loop came up and whether it has ended since.
struct LoopStatus {
    enum class Phase { Starting, Running, Ended };
    Phase phase = Phase::Starting;
    std::string failure;  // why the loop ended on its own; empty after a stop
};
using LoopStatusCell = runtime::WatchCell<LoopStatus>;

struct PacketLoopParts {
    std::unique_ptr<TunReadWrite> tun;
    std::unique_ptr<TransportLayer> transport;
    std::shared_ptr<StopSignal> stop;
    wireguard::crypto::SecretKey private_key;
    wireguard::crypto::Key peer_public_key{};
    std::shared_ptr<TrafficCounters> counters;
    std::shared_ptr<const dns_filter::DnsFilter> dns_filter;  // none in this system's connects
    std::shared_ptr<LoopStatusCell> status;
    LivenessLimits liveness;
};

// Runs on the calling thread until the stop signal turns true, start-up fails, the transport or the
// device hangs up, or the connection has carried nothing for longer than `liveness` allows (the
// relay does not answer, or no bonding channel works); then releases the session, the transport and
// the TUN device (which removes pellora0) and reports Ended.
void run_tunnel(PacketLoopParts parts);

// run_tunnel on a thread of its own, which its owner joins: a loop left running past its owner would
// tear down its session and its thread's OpenSSL state while the process exits.
class TunnelThread {
public:
    explicit TunnelThread(PacketLoopParts parts);
    // Finishes with a limit of `default_finish_limit`; the owner sets the stop signal first.
    ~TunnelThread();
    TunnelThread(const TunnelThread&) = delete;
    TunnelThread& operator=(const TunnelThread&) = delete;

    static constexpr std::chrono::milliseconds default_finish_limit{3000};

    // True once run_tunnel has returned and released everything.
    bool ended() const;
    // Joins the thread if it ends within `limit`; past that it is left to end on its own, with a
    // warning. False in that case.
    bool finish(std::chrono::milliseconds limit);

private:
    std::thread thread_;
    std::future<void> done_;
};

}  // namespace pellora::tunnel
