#include "adblock/proxy/adblock_proxy.hpp"

#include "adblock/proxy/proxy_session.hpp"
#include "logging/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace pellora::adblock::proxy {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

const logging::Logger log{"adblock::proxy"};

// Running out of descriptors or memory passes; anything else means the listener is gone.
bool transient_accept_error(const boost::system::error_code& error) {
    return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
           error == asio::error::no_memory || error == asio::error::connection_aborted ||
           error == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

struct AdblockProxy::State {
    State(const runtime::Executor& executor, std::size_t max_connections)
        : executor(executor), accept_strand(asio::make_strand(executor)), acceptor(accept_strand),
          registry(max_connections) {}

    runtime::Executor executor;
    asio::strand<runtime::Executor> accept_strand;
    tcp::acceptor acceptor;
    tcp::endpoint endpoint;
    std::shared_ptr<const ProxyServices> services;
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

runtime::Task<void> accept_loop(std::shared_ptr<AdblockProxy::State> state) {
    for (;;) {
        auto strand = asio::make_strand(state->executor);
        auto [error, socket] = co_await state->acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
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
        auto live = state->registry.admit(strand);
        if (!live) continue;  // at the limit: the socket closes as it goes out of scope
        asio::co_spawn(strand, serve_client(std::move(socket), state->services, live),
                       [state, live](std::exception_ptr failure) {
                           if (failure) log.warn("Proxy connection failed");
                           state->registry.release(live);
                       });
    }
    state->finish("");
}

}  // namespace

AdblockProxy::AdblockProxy(std::shared_ptr<State> state) : state_(std::move(state)) {}

AdblockProxy::~AdblockProxy() { stop(); }

Result<std::shared_ptr<AdblockProxy>> AdblockProxy::bind(const runtime::Executor& executor, ProxyConfig config) {
    auto authority = CertificateAuthority::load(config.ca_cert_path, config.ca_key_path);
    if (!authority) return AppError::other(authority.error());
    auto upstream = upstream_client_context(config.upstream_ca_file, (*authority)->root());
    if (!upstream) return AppError::other(upstream.error());

    auto state = std::make_shared<State>(executor, config.max_connections);
    state->services = std::make_shared<ProxyServices>(ProxyServices{
        config.engine, config.stats, config.root_installed, std::shared_ptr<CertificateAuthority>(std::move(*authority)),
        std::move(*upstream), Timeouts{}});
    boost::system::error_code error;
    state->acceptor.open(config.addr.protocol(), error);
    if (!error) state->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) state->acceptor.bind(config.addr, error);
    if (!error) state->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return AppError::other("MITM proxy error: " + error.message());
    state->endpoint = state->acceptor.local_endpoint();
    return std::make_shared<AdblockProxy>(std::move(state));
}

runtime::Task<void> AdblockProxy::serve() {
    log.info("MITM proxy started", {{"addr", state_->endpoint.address().to_string() + ":" + std::to_string(state_->endpoint.port())}});
    co_await asio::co_spawn(state_->accept_strand, accept_loop(state_), asio::use_awaitable);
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

LeafCacheCounters AdblockProxy::leaf_cache_counters() const { return state_->services->authority->counters(); }

}  // namespace pellora::adblock::proxy
