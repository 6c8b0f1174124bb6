#include "tunnel/tunnel_manager.hpp"

#include "logging/log.hpp"
#include "tunnel/bonding/bonded_transport.hpp"
#include "tunnel/bonding/bonding_layer.hpp"

#include <boost/uuid/uuid_io.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pellora::tunnel {
namespace {

const logging::Logger log{"tunnel"};

// How long connect waits for the packet loop to come up, and for a previous one to let go of pellora0.
constexpr auto loop_start_timeout = std::chrono::seconds(5);
constexpr auto previous_loop_timeout = std::chrono::seconds(3);

// Waits until `done` holds or the deadline passes. Polled: this runs once per connect, and a short
// sleep needs no cancellation support from what is watched.
template <class Predicate>
runtime::Task<void> wait_until(Predicate done, std::chrono::steady_clock::duration limit) {
    auto executor = co_await boost::asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    boost::asio::steady_timer timer(executor);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

// The loop's status once its phase is no longer `phase`, or at the deadline.
runtime::Task<LoopStatus> wait_while(std::shared_ptr<LoopStatusCell> status, LoopStatus::Phase phase,
                                     std::chrono::steady_clock::duration limit) {
    co_await wait_until([&status, phase] { return status->get().value.phase != phase; }, limit);
    co_return status->get().value;
}

}  // namespace

TunnelManager::TunnelManager(NetworkConfigurator network) : network_(std::move(network)) {}

TunnelManager::~TunnelManager() {
    if (auto stop = std::exchange(stop_signal_, nullptr)) stop->set(true);
    if (bonding_layer_) bonding_layer_->shutdown();
    // loop_thread_ joins the stopped loop as it goes.
}

bool TunnelManager::loop_running() const {
    return loop_status_ && loop_status_->get().value.phase == LoopStatus::Phase::Running;
}

// The previous loop has been told to stop; it releases pellora0 as it ends.
runtime::Task<void> TunnelManager::wait_for_previous_loop() {
    if (!loop_thread_) co_return;
    co_await wait_until([this] { return loop_thread_->ended(); }, previous_loop_timeout);
    (void)loop_thread_->finish(std::chrono::milliseconds(0));  // warns when it has not
    loop_thread_.reset();
}

runtime::Task<std::optional<std::string>> TunnelManager::wait_for_loop_start(std::shared_ptr<LoopStatusCell> status) {
    const auto outcome = co_await wait_while(status, LoopStatus::Phase::Starting, loop_start_timeout);
    switch (outcome.phase) {
        case LoopStatus::Phase::Running: co_return std::nullopt;
        case LoopStatus::Phase::Ended: co_return outcome.failure.empty() ? "Tunnel loop ended" : outcome.failure;
        case LoopStatus::Phase::Starting: co_return "Tunnel loop did not start in time";
    }
    co_return std::nullopt;
}

Result<std::unique_ptr<TransportLayer>> TunnelManager::start_bonding(const TunnelConfig& config, BondingMode mode) {
    // A token that is no UUID falls back to the session id, as the relay keys sessions by 16 bytes.
    const auto token = config.bonding_session_token ? bonding::parse_session_token(*config.bonding_session_token)
                                                    : std::nullopt;
    ostrelwire::SessionToken session_token{};
    if (token) {
        session_token = *token;
    } else {
        std::copy(config.session_id.begin(), config.session_id.end(), session_token.begin());
    }
    const boost::asio::ip::udp::endpoint aggregator(config.endpoint.address(),
                                                    config.bonding_port.value_or(default_aggregator_port));
    log.info("Bonding: connecting to aggregator",
             {{"bonding_endpoint", aggregator.address().to_string() + ":" + std::to_string(aggregator.port())}});
    std::shared_ptr<bonding::BondingLayer> layer;
    try {
        layer = bonding::BondingLayer::start(aggregator, session_token, mode);
    } catch (const std::exception& e) {
        // Resource exhaustion: the connect fails like any other and takes pellora0 with it.
        return AppError::tunnel(std::string("Failed to start bonding: ") + e.what());
    }
    if (bonding_layer_) bonding_layer_->shutdown();
    bonding_layer_ = layer;
    channel_registry_ = layer->registry();
    return std::unique_ptr<TransportLayer>(std::make_unique<bonding::BondedTransport>(std::move(layer)));
}

runtime::Task<Result<void>> TunnelManager::connect(TunnelConfig config) {
    if (connected_) co_return AppError::already_connected();
    log.info("Starting WireGuard tunnel",
             {{"endpoint", config.endpoint.address().to_string() + ":" + std::to_string(config.endpoint.port())},
              {"assigned_ip", config.assigned_ip.to_string()}});
    co_await wait_for_previous_loop();

    const bool bonded = config.bonding_mode && *config.bonding_mode != "None";
    auto device = create_tun_device(config.assigned_ip, bonded ? bonded_mtu : direct_mtu);
    if (!device) co_return device.error();
    auto transport = DirectTransport::connect_to(config.endpoint);
    if (!transport) co_return transport.error();  // device and socket close here, removing pellora0
    std::unique_ptr<TransportLayer> network;
    if (bonded) {
        const auto mode = parse_bonding_mode(*config.bonding_mode);
        if (!mode) co_return AppError::tunnel("Invalid bonding mode");
        auto bonding = start_bonding(config, *mode);
        if (!bonding) co_return bonding.error();
        network = std::move(*bonding);
    } else {
        if (bonding_layer_) bonding_layer_->shutdown();
        bonding_layer_.reset();
        channel_registry_.reset();
        network = std::make_unique<DirectTransport>(std::move(*transport));
    }

    auto stop = std::make_shared<StopSignal>();
    auto status = std::make_shared<LoopStatusCell>();
    counters_->bytes_tx.store(0);
    counters_->bytes_rx.store(0);
    connected_since_ = std::chrono::system_clock::now();

    PacketLoopParts parts;
    parts.tun = std::make_unique<TunDevice>(std::move(*device));
    parts.transport = std::move(network);
    parts.stop = stop;
    parts.private_key = std::move(config.private_key);
    parts.peer_public_key = config.peer_public_key;
    parts.counters = counters_;
    parts.status = status;
    loop_thread_.emplace(std::move(parts));
    loop_status_ = status;

    // A loop that died at start-up took pellora0 with it: reporting "connected" would leak traffic.
    if (auto failure = co_await wait_for_loop_start(status)) {
        stop->set(true);
        if (bonded) bonding_layer_->shutdown();
        co_return AppError::tunnel(*failure);
    }

    const std::string session = boost::uuids::to_string(config.session_id);
    if (auto noted = network_.journal().record({ChangeKind::BackendSession, session, std::nullopt, {}}); !noted) {
        log.warn("Failed to record the backend session", {{"error", noted.error().message()}});
    }
    if (auto dns = co_await network_.set_dns(config.dns); !dns) {
        log.warn("Failed to set DNS servers", {{"error", dns.error().message()}});
    }
    server_ip_ = config.endpoint.address().to_v4();
    if (auto routes = co_await network_.set_routes(*server_ip_); !routes) {
        log.warn("Failed to set VPN routes", {{"error", routes.error().message()}});
        // "Connected" with traffic passing beside pellora0 would be a lie: take it all back.
        stop->set(true);
        if (bonded) bonding_layer_->shutdown();
        co_await undo_system_changes();
        (void)co_await wait_while(status, LoopStatus::Phase::Running, previous_loop_timeout);
        co_return AppError::tunnel("VPN routes could not be set: " + routes.error().message());
    }
    stop_signal_ = std::move(stop);
    connected_ = true;
    log.info("WireGuard tunnel established");
    co_return Result<void>{};
}

runtime::Task<Result<void>> TunnelManager::disconnect() {
    if (!connected_) co_return AppError::not_connected();
    log.info("Disconnecting WireGuard tunnel");
    if (auto stop = std::exchange(stop_signal_, nullptr)) stop->set(true);
    if (bonding_layer_) bonding_layer_->shutdown();
    co_await undo_system_changes();
    connected_ = false;
    log.info("WireGuard tunnel disconnected");
    co_return Result<void>{};
}

runtime::Task<void> TunnelManager::undo_system_changes() {
    if (auto server_ip = std::exchange(server_ip_, std::nullopt)) co_await network_.restore_routes(*server_ip);
    co_await network_.restore_dns();
    for (const auto& change : network_.journal().entries()) {
        if (change.kind == ChangeKind::BackendSession) network_.journal().forget(change.kind, change.target);
    }
}

runtime::Task<std::vector<std::string>> TunnelManager::undo_leftovers_of_earlier_run() {
    co_return co_await network_.undo_leftovers();
}

ConnectionStats TunnelManager::get_stats() const {
    ConnectionStats stats;
    stats.bytes_tx = counters_->bytes_tx.load(std::memory_order_relaxed);
    stats.bytes_rx = counters_->bytes_rx.load(std::memory_order_relaxed);
    if (connected_since_) {
        stats.connected_since = std::chrono::time_point_cast<std::chrono::nanoseconds>(*connected_since_);
        const auto elapsed = std::chrono::system_clock::now() - *connected_since_;
        stats.duration_secs = elapsed > elapsed.zero()
                                  ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count())
                                  : 0;
    }
    return stats;
}

}  // namespace pellora::tunnel
