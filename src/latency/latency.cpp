#include "latency/latency.hpp"

#include "runtime/own_strand.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace pellora::latency {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Endpoints = std::vector<tcp::endpoint>;
using Deadline = std::chrono::steady_clock::time_point;

// What a lookup thread and its waiting probe share. The thread only touches plain memory and an
// eventfd, never the probe's executor, so it may outlive the probe and the runtime.
struct PendingLookup {
    PendingLookup() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~PendingLookup() {
        if (wake >= 0) ::close(wake);
    }
    PendingLookup(const PendingLookup&) = delete;
    PendingLookup& operator=(const PendingLookup&) = delete;

    void finish(Endpoints found) {
        {
            std::lock_guard lock(mutex);
            endpoints = std::move(found);
        }
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }
    std::optional<Endpoints> take() {
        std::lock_guard lock(mutex);
        return std::exchange(endpoints, std::nullopt);
    }

    std::mutex mutex;
    std::optional<Endpoints> endpoints;  // guarded by mutex; set once by the thread
    int wake;
};

// The endpoints of `host`, or nothing once `deadline` passes with the lookup still running.
runtime::Task<std::optional<Endpoints>> resolve_until(std::string host, std::uint16_t port, Deadline deadline,
                                                      HostLookup lookup) {
    using namespace asio::experimental::awaitable_operators;
    auto pending = std::make_shared<PendingLookup>();
    if (pending->wake < 0) co_return std::nullopt;
    const int wake = ::dup(pending->wake);
    if (wake < 0) co_return std::nullopt;
    const auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor waiter(executor, wake);
    try {
        std::thread([pending, host = std::move(host), port, lookup = std::move(lookup)] {
            pending->finish(lookup(host, port));
        }).detach();
    } catch (const std::system_error&) {
        co_return std::nullopt;
    }
    asio::steady_timer timer(executor, deadline);
    (void)co_await (waiter.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable) ||
                    timer.async_wait(asio::use_awaitable));
    co_return pending->take();
}

runtime::Task<std::optional<Endpoints>> endpoints_for(std::string address, std::uint16_t port, Deadline deadline,
                                                      HostLookup lookup) {
    boost::system::error_code parse_error;
    const auto literal = asio::ip::make_address(address, parse_error);
    if (!parse_error) co_return Endpoints{tcp::endpoint(literal, port)};
    co_return co_await resolve_until(std::move(address), port, deadline, std::move(lookup));
}

// True once a connection stood; the socket closes as it goes out of scope.
runtime::Task<bool> connect_once(Endpoints endpoints) {
    tcp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code error;
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
}

}  // namespace

Endpoints system_host_lookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    Endpoints endpoints;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return endpoints;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        tcp::endpoint endpoint;
        if (entry->ai_addrlen > endpoint.capacity()) continue;
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.resize(entry->ai_addrlen);
        endpoints.push_back(endpoint);
    }
    ::freeaddrinfo(found);
    return endpoints;
}

namespace {

runtime::Task<std::optional<std::uint64_t>> measure_on_strand(std::string address, std::int32_t port,
                                                              HostLookup lookup) {
    using namespace asio::experimental::awaitable_operators;
    if (port < 0 || port > 65535) co_return std::nullopt;
    const auto started = std::chrono::steady_clock::now();
    const Deadline deadline = started + connect_deadline;
    auto endpoints = co_await endpoints_for(std::move(address), static_cast<std::uint16_t>(port), deadline,
                                            std::move(lookup));
    if (!endpoints || endpoints->empty()) co_return std::nullopt;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    const auto outcome = co_await (connect_once(std::move(*endpoints)) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() != 0 || !std::get<0>(outcome)) co_return std::nullopt;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    co_return static_cast<std::uint64_t>(elapsed.count());
}

// Probes relays from the shared list until none is left; each slot is written by one worker.
runtime::Task<void> probe_worker(const std::vector<RelayServer>& servers, std::atomic<std::size_t>& next,
                                 std::vector<std::optional<std::uint64_t>>& results, const HostLookup& lookup) {
    for (std::size_t i = next++; i < servers.size(); i = next++) {
        try {
            results[i] = co_await measure_on_strand(servers[i].public_ip, servers[i].wireguard_port, lookup);
        } catch (const std::exception&) {
            // A probe that failed abnormally has no measurement; the rest of the list goes on.
        }
    }
}

runtime::Task<std::vector<ServerLatency>> ping_on_strand(std::vector<RelayServer> servers, HostLookup lookup) {
    std::vector<ServerLatency> measured;
    if (servers.empty()) co_return measured;
    const auto executor = co_await asio::this_coro::executor;
    std::vector<std::optional<std::uint64_t>> results(servers.size());
    std::atomic<std::size_t> next{0};
    using Worker = decltype(asio::co_spawn(executor, probe_worker(servers, next, results, lookup), asio::deferred));
    std::vector<Worker> workers;
    const std::size_t count = std::min(servers.size(), max_probes_in_flight);
    workers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        workers.push_back(asio::co_spawn(executor, probe_worker(servers, next, results, lookup), asio::deferred));
    }
    (void)co_await asio::experimental::make_parallel_group(std::move(workers))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (std::size_t i = 0; i < servers.size(); ++i) {
        if (results[i]) measured.push_back(ServerLatency{servers[i].id, *results[i]});
    }
    std::stable_sort(measured.begin(), measured.end(),
                     [](const ServerLatency& a, const ServerLatency& b) { return a.latency_ms < b.latency_ms; });
    co_return measured;
}

}  // namespace

// A probe's connect and deadline, and the group that waits for every probe, complete and cancel one
// another.
runtime::Task<std::optional<std::uint64_t>> measure_latency(std::string address, std::int32_t port, HostLookup lookup) {
    return runtime::on_own_strand(measure_on_strand(std::move(address), port, std::move(lookup)));
}

runtime::Task<std::vector<ServerLatency>> ping_all_servers(std::vector<RelayServer> servers, HostLookup lookup) {
    return runtime::on_own_strand(ping_on_strand(std::move(servers), std::move(lookup)));
}

}  // namespace pellora::latency
