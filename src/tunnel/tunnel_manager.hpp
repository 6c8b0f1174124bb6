#pragma once

#include "errors/app_error.hpp"
#include "runtime/async_rwlock.hpp"
#include "runtime/runtime.hpp"
#include "state/records.hpp"
#include "tunnel/packet_loop.hpp"
#include "tunnel/platform.hpp"
#include "tunnel/bonding/bonding_mode.hpp"
#include "tunnel/wireguard/crypto.hpp"
#include "tunnel/wireguard/secret_key.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellora::bonding {
class BondingLayer;
struct ChannelRegistry;
}  // namespace pellora::bonding

namespace pellora::tunnel {

inline constexpr std::uint16_t direct_mtu = 1420;
inline constexpr std::uint16_t bonded_mtu = 1404;
inline constexpr std::uint16_t default_aggregator_port = 51830;

// What connect needs of a WireGuard client configuration.
struct TunnelConfig {
    wireguard::crypto::SecretKey private_key;
    wireguard::crypto::Key peer_public_key{};
    boost::asio::ip::udp::endpoint endpoint;
    std::vector<std::string> dns;
    boost::uuids::uuid session_id{};
    std::optional<std::string> bonding_mode;  // absent or "None": direct
    std::optional<std::string> bonding_session_token;
    std::optional<std::uint16_t> bonding_port;
    boost::asio::ip::address_v4 assigned_ip;
};

using bonding::BondingMode;
using bonding::parse_bonding_mode;

// The one owner of the current tunnel. Its owner's reader-writer lock serialises connect and
// disconnect (write side, held across the whole call) against readers such as get_stats.
class TunnelManager {
public:
    // What a crashed earlier run left is undone by undo_leftovers_of_earlier_run, at start-up.
    explicit TunnelManager(NetworkConfigurator network = {});
    // Stops the packet loop and joins its thread (waiting at most 3 s); routes and DNS are the orderly
    // shutdown's business, not the destructor's.
    ~TunnelManager();
    TunnelManager(const TunnelManager&) = delete;
    TunnelManager& operator=(const TunnelManager&) = delete;

    runtime::Task<Result<void>> connect(TunnelConfig config);
    runtime::Task<Result<void>> disconnect();
    ConnectionStats get_stats() const;

    bool is_connected() const { return connected_; }
    // False once the packet loop has ended on its own while the manager still counts as connected.
    bool loop_running() const;
    // The current connection's loop; it turns Ended, with the reason, however the loop ends.
    std::shared_ptr<LoopStatusCell> loop_status() const { return loop_status_; }

    // Undoes the system changes a crash left behind; returns the backend sessions they belonged to.
    runtime::Task<std::vector<std::string>> undo_leftovers_of_earlier_run();

    // The last bonded connection's layer and channels; kept after its disconnect (shut down) until
    // the next connect replaces or clears them.
    std::shared_ptr<bonding::BondingLayer> bonding_layer() const { return bonding_layer_; }
    std::shared_ptr<bonding::ChannelRegistry> channel_registry() const { return channel_registry_; }

private:
    runtime::Task<void> wait_for_previous_loop();
    runtime::Task<void> undo_system_changes();
    Result<std::unique_ptr<TransportLayer>> start_bonding(const TunnelConfig& config, BondingMode mode);
    runtime::Task<std::optional<std::string>> wait_for_loop_start(std::shared_ptr<LoopStatusCell> status);

    NetworkConfigurator network_;
    std::shared_ptr<StopSignal> stop_signal_;
    std::shared_ptr<LoopStatusCell> loop_status_;
    std::optional<TunnelThread> loop_thread_;  // joined before the next connect and at destruction
    std::shared_ptr<TrafficCounters> counters_ = std::make_shared<TrafficCounters>();
    std::optional<std::chrono::system_clock::time_point> connected_since_;
    std::optional<boost::asio::ip::address_v4> server_ip_;
    std::shared_ptr<bonding::BondingLayer> bonding_layer_;
    std::shared_ptr<bonding::ChannelRegistry> channel_registry_;
    bool connected_ = false;
};

using SharedTunnelManager = std::shared_ptr<runtime::AsyncRwLock<TunnelManager>>;

}  // namespace pellora::tunnel
