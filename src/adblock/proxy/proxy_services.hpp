#pragma once

#include "adblock/engine/adblock_engine.hpp"
#include "adblock/proxy/certificate_authority.hpp"
#include "adblock/stats/adblock_stats.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace pellora::adblock::proxy {

struct Timeouts {
    std::chrono::seconds first_head{10};  // a new connection or tunnel until its first complete head
    std::chrono::seconds idle{60};        // waiting for a further request, and for the origin's answer
    std::chrono::seconds connect{15};     // reaching the origin, TLS handshakes included
    std::chrono::seconds tunnel{600};     // a spliced tunnel or WebSocket with no byte either way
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
    // The proxy's own listening address, never an origin.
    boost::asio::ip::tcp::endpoint listening;
};

}  // namespace pellora::adblock::proxy
