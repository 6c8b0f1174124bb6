#pragma once

#include "adblock/proxy/adblock_proxy.hpp"
#include "adblock/proxy/certificate_authority.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace pellora::adblock::proxy {

struct Timeouts {
    std::chrono::seconds idle{60};       // waiting for a request, and for the origin's answer
    std::chrono::seconds connect{15};    // reaching the origin, TLS handshakes included
    std::chrono::seconds tunnel{600};    // a spliced tunnel or WebSocket with no byte either way
};

// What every connection shares; immutable once the proxy is bound.
struct ProxyServices {
    std::shared_ptr<engine::AdblockEngine> engine;
    std::shared_ptr<stats::AdblockStats> stats;
    std::function<bool()> root_installed;
    std::shared_ptr<CertificateAuthority> authority;
    std::shared_ptr<boost::asio::ssl::context> upstream_tls;
    Timeouts timeouts;
    // A loop other than the given one; empty when the proxy has one loop. A large body is read (and
    // decrypted) from the origin on that loop while its connection's loop writes it to the client.
    std::function<runtime::Executor(const runtime::Executor&)> other_loop;
};

// The sockets of one live connection, so stop() can close them from any thread. Touched only on
// the connection's own single-threaded loop, except `loop` itself, which never changes.
struct LiveConnection {
    boost::asio::any_io_executor loop;
    boost::asio::ip::tcp::socket* client = nullptr;
    boost::asio::ip::tcp::socket* upstream = nullptr;
    bool closed = false;

    void close_sockets();
};

class ConnectionRegistry {
public:
    explicit ConnectionRegistry(std::size_t limit) : limit_(limit) {}
    // Null when the limit is reached or the registry was closed.
    std::shared_ptr<LiveConnection> admit(boost::asio::any_io_executor loop);
    void release(const std::shared_ptr<LiveConnection>& connection);
    // Closes every live connection and refuses new ones.
    void close_all();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::size_t limit_;
    bool closed_ = false;
    std::unordered_map<LiveConnection*, std::shared_ptr<LiveConnection>> live_;
};

// Serves one client connection to its end: proxy requests, CONNECT tunnels (intercepted while our
// root is installed, otherwise spliced), WebSocket upgrades.
runtime::Task<void> serve_client(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ProxyServices> services,
                                 std::shared_ptr<LiveConnection> live);

}  // namespace pellora::adblock::proxy
