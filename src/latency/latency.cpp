#include "latency/latency.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>

namespace pellora::latency {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// True once a connection stood; the socket closes as it goes out of scope.
runtime::Task<bool> connect_once(std::string address, std::uint16_t port) {
    const auto executor = co_await asio::this_coro::executor;
    boost::system::error_code error;
    tcp::resolver::results_type endpoints;
    boost::system::error_code parse_error;
    const auto literal = asio::ip::make_address(address, parse_error);
    if (!parse_error) {
        endpoints = tcp::resolver::results_type::create(tcp::endpoint(literal, port), address, std::to_string(port));
    } else {
        tcp::resolver resolver(executor);
        endpoints = co_await resolver.async_resolve(address, std::to_string(port),
                                                    asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return false;
    }
    tcp::socket socket(executor);
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
}

runtime::Task<std::optional<std::uint64_t>> probe(RelayServer server) {
    co_return co_await measure_latency(std::move(server.public_ip), server.wireguard_port);
}

}  // namespace

runtime::Task<std::optional<std::uint64_t>> measure_latency(std::string address, std::int32_t port) {
    using namespace asio::experimental::awaitable_operators;
    if (port < 0 || port > 65535) co_return std::nullopt;
    const auto started = std::chrono::steady_clock::now();
    asio::steady_timer deadline(co_await asio::this_coro::executor, connect_deadline);
    const auto outcome =
        co_await (connect_once(std::move(address), static_cast<std::uint16_t>(port)) ||
                  deadline.async_wait(asio::use_awaitable));
    if (outcome.index() != 0 || !std::get<0>(outcome)) co_return std::nullopt;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    co_return static_cast<std::uint64_t>(elapsed.count());
}

runtime::Task<std::vector<ServerLatency>> ping_all_servers(std::vector<RelayServer> servers) {
    std::vector<ServerLatency> measured;
    if (servers.empty()) co_return measured;
    const auto executor = co_await asio::this_coro::executor;
    using Probe = decltype(asio::co_spawn(executor, probe(RelayServer{}), asio::deferred));
    std::vector<Probe> probes;
    probes.reserve(servers.size());
    for (const auto& server : servers) probes.push_back(asio::co_spawn(executor, probe(server), asio::deferred));
    // Every probe is launched at once; results come back indexed in list order.
    auto [completion_order, failures, results] =
        co_await asio::experimental::make_parallel_group(std::move(probes))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (std::size_t i = 0; i < servers.size(); ++i) {
        if (failures[i] || !results[i]) continue;
        measured.push_back(ServerLatency{servers[i].id, *results[i]});
    }
    std::stable_sort(measured.begin(), measured.end(),
                     [](const ServerLatency& a, const ServerLatency& b) { return a.latency_ms < b.latency_ms; });
    co_return measured;
}

}  // namespace pellora::latency
