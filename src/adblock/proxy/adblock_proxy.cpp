#include "adblock/proxy/adblock_proxy.hpp"

#include "adblock/proxy/peer_owner.hpp"
#include "adblock/proxy/proxy_session.hpp"
#include "logging/log.hpp"
#include "runtime/descriptor_limit.hpp"
#include "runtime/own_strand.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace pellora::adblock::proxy {
namespace asio = boost::asio;

class ProxyThreads;
using tcp = asio::ip::tcp;

namespace {

const logging::Logger log{"adblock::proxy"};

// Running out of descriptors or memory passes; anything else means the listener is gone.
bool transient_accept_error(const boost::system::error_code& error) {
    return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
           error == asio::error::no_memory || error == asio::error::connection_aborted ||
           error == boost::system::errc::too_many_files_open_in_system;
}

// Descriptors the proxy never takes: the undo steps (gsettings, iptables: pipes, a pidfd each), the
// tunnel and the HTTP clients must still find some when every connection is taken.
constexpr std::size_t kDescriptorReserve = 256;
// A client socket, its origin socket, and one for a host-name lookup on the way.
constexpr std::size_t kDescriptorsPerConnection = 3;
constexpr std::size_t kFewestConnections = 16;

std::size_t connection_bound(std::size_t configured) {
    const std::size_t left = runtime::descriptors_left();
    const std::size_t affordable = left > kDescriptorReserve ? (left - kDescriptorReserve) / kDescriptorsPerConnection : 0;
    return std::min(configured, std::max(affordable, kFewestConnections));
}

}  // namespace

// The proxy's own threads, one event loop each. Connections stay on the loop that accepted them:
// on one shared multi-threaded loop every small read and write hops threads, which cost 4x the
// requests per second in the proxy bench.
class ProxyThreads {
public:
    static constexpr std::chrono::seconds kDrainTime{5};

    explicit ProxyThreads(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            contexts_.push_back(std::make_unique<asio::io_context>(1));
            guards_.emplace_back(asio::make_work_guard(*contexts_.back()));
        }
        for (auto& context : contexts_) threads_.emplace_back([&io = *context] { io.run(); });
    }
    // The loops are let run dry first, so every coroutine ends and hands back what it holds (the
    // caller's wait in serve() among it); only a loop still busy after the grace time is cut short.
    ~ProxyThreads() {
        for (auto& guard : guards_) guard.reset();
        const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
        for (auto& context : contexts_) {
            while (!context->stopped() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            context->stop();
        }
        for (auto& thread : threads_) thread.join();
    }
    ProxyThreads(const ProxyThreads&) = delete;
    ProxyThreads& operator=(const ProxyThreads&) = delete;

    runtime::Executor first() { return contexts_.front()->get_executor(); }
    std::size_t size() const { return contexts_.size(); }
    runtime::Executor other_than(const runtime::Executor& loop) {
        for (std::size_t tries = 0; tries < contexts_.size(); ++tries) {
            auto candidate = next();
            if (candidate != loop) return candidate;
        }
        return loop;
    }
    runtime::Executor next() {
        const std::size_t at = next_.fetch_add(1) % contexts_.size();
        return contexts_[at]->get_executor();
    }

private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

std::size_t proxy_thread_count() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
}

struct AdblockProxy::State {
    State(ProxyThreads& threads, std::size_t max_connections)
        : threads(threads), accept_strand(asio::make_strand(threads.first())), acceptor(accept_strand),
          registry(max_connections) {}

    ProxyThreads& threads;
    asio::strand<runtime::Executor> accept_strand;
    tcp::acceptor acceptor;
    tcp::endpoint endpoint;
    std::shared_ptr<const ProxyServices> services;
    std::optional<uid_t> desktop_uid;
    ConnectionRegistry registry;
    std::atomic<bool> stopping{false};

    mutable std::mutex ended_mutex;
    std::optional<std::string> ended;

    void finish(std::string error) {
        std::lock_guard lock(ended_mutex);
        if (!ended) ended = std::move(error);
    }
};

namespace {

constexpr std::string_view kOtherAccount =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 63\r\n"
    "Connection: close\r\n\r\nForbidden: this proxy serves the desktop user's programs only.\n";

// Root and the desktop user only: an unknown owner is refused too.
bool served_account(tcp::socket& socket, const std::optional<uid_t>& desktop_uid) {
    boost::system::error_code error;
    const auto peer = socket.remote_endpoint(error);
    if (error) return false;
    const auto local = socket.local_endpoint(error);
    if (error) return false;
    const auto owner = local_peer_owner(peer, local);
    return owner && (*owner == 0 || owner == desktop_uid);
}

void refuse_account(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
    socket.write_some(asio::buffer(kOtherAccount), ignored);
    socket.close(ignored);
}

runtime::Task<void> accept_loop(std::shared_ptr<AdblockProxy::State> state) {
    for (;;) {
        // A loop has one thread, so it already runs a connection's handlers one at a time; a strand
        // on top would post every completion once more.
        const runtime::Executor loop = state->threads.next();
        auto [error, socket] = co_await state->acceptor.async_accept(loop, asio::as_tuple(asio::use_awaitable));
        if (state->stopping) break;
        if (error && transient_accept_error(error)) {
            log.warn("Failed to accept connection", {{"error", error.message()}});
            asio::steady_timer pause(state->accept_strand, std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        if (error) {
            const std::string message = "MITM proxy error: " + error.message();
            log.error("MITM proxy error", {{"error", message}});
            state->finish(message);
            co_return;
        }
        if (!served_account(socket, state->desktop_uid)) {
            log.debug("Refused a connection of another account");
            refuse_account(socket);
            continue;
        }
        auto live = state->registry.admit(loop);
        if (!live) continue;  // at the limit: the socket closes as it goes out of scope
        asio::co_spawn(loop, serve_client(std::move(socket), state->services, live),
                       [state, live](std::exception_ptr failure) {
                           if (failure) log.warn("Proxy connection failed");
                           state->registry.release(live);
                       });
    }
    state->finish("");
}

}  // namespace

AdblockProxy::AdblockProxy(std::shared_ptr<State> state, std::unique_ptr<ProxyThreads> threads)
    : threads_(std::move(threads)), state_(std::move(state)) {}

// The threads go last: what their loops still hold (the state among it) is released as they stop.
AdblockProxy::~AdblockProxy() {
    stop();
    state_.reset();
    threads_.reset();
}

Result<std::shared_ptr<AdblockProxy>> AdblockProxy::bind(const runtime::Executor&, ProxyConfig config) {
    auto authority = CertificateAuthority::load(config.ca_cert_path, config.ca_key_path);
    if (!authority) return AppError::other(authority.error());
    auto upstream = upstream_client_context(config.upstream_ca_file, (*authority)->root());
    if (!upstream) return AppError::other(upstream.error());

    auto threads = std::make_unique<ProxyThreads>(proxy_thread_count());
    const std::size_t max_connections = connection_bound(config.max_connections);
    log.debug("Proxy connection bound", {{"connections", max_connections}});
    auto state = std::make_shared<State>(*threads, max_connections);
    state->desktop_uid = config.desktop_uid;
    std::function<runtime::Executor(const runtime::Executor&)> other_loop;
    if (threads->size() > 1) {
        other_loop = [&loops = *threads](const runtime::Executor& loop) { return loops.other_than(loop); };
    }
    auto services = std::make_shared<ProxyServices>(ProxyServices{
        config.engine, config.stats, config.root_installed, std::shared_ptr<CertificateAuthority>(std::move(*authority)),
        std::move(*upstream), Timeouts{}, std::move(other_loop), {}});
    boost::system::error_code error;
    state->acceptor.open(config.addr.protocol(), error);
    if (!error) state->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) state->acceptor.bind(config.addr, error);
    if (!error) state->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return AppError::other("MITM proxy error: " + error.message());
    state->endpoint = state->acceptor.local_endpoint();
    services->listening = state->endpoint;
    state->services = std::move(services);
    return std::shared_ptr<AdblockProxy>(new AdblockProxy(std::move(state), std::move(threads)));
}

runtime::Task<void> AdblockProxy::serve() {
    log.info("MITM proxy started", {{"addr", state_->endpoint.address().to_string() + ":" + std::to_string(state_->endpoint.port())}});
    // Ends by stop() closing the listener, never by a cancellation.
    co_await runtime::run_on(state_->accept_strand, accept_loop(state_));
}

void AdblockProxy::stop() {
    if (state_->stopping.exchange(true)) return;
    asio::post(state_->accept_strand, [state = state_] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
    });
    state_->registry.close_all();
}

std::optional<std::string> AdblockProxy::ended() const {
    std::lock_guard lock(state_->ended_mutex);
    return state_->ended;
}

tcp::endpoint AdblockProxy::local_endpoint() const { return state_->endpoint; }

std::size_t AdblockProxy::live_connections() const { return state_->registry.size(); }

LeafCacheCounters AdblockProxy::leaf_cache_counters() const { return state_->services->authority->counters(); }

}  // namespace pellora::adblock::proxy
