#include "adblock/proxy/upstream.hpp"

#include "logging/log.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>

#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <vector>

namespace pellora::adblock::proxy {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

const logging::Logger log{"adblock::proxy"};

bool own_machine_v4(const asio::ip::address_v4& address) {
    // 0.0.0.0/8 is "this network": a connect to it reaches this host.
    return address.is_loopback() || (address.to_uint() >> 24) == 0;
}

void verify_origin_name(SSL* ssl, const Origin& origin) {
    if (origin.is_ip()) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), origin.host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, origin.host.c_str());
        SSL_set1_host(ssl, origin.host.c_str());
    }
}

}  // namespace

bool is_refused_target(const asio::ip::address& address, const tcp::endpoint& proxy) {
    if (address == proxy.address()) return true;
    if (address.is_v4()) return own_machine_v4(address.to_v4());
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return own_machine_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    return v6.is_loopback() || v6.is_unspecified();
}

void Upstream::reset() {
    live_.upstream = nullptr;
    tls.reset();
    plain.reset();
    buffer.clear();
    key.clear();
}

bool Upstream::still_open() {
    if (buffer.size() > 0) return true;
    auto& socket = tls ? beast::get_lowest_layer(*tls).socket() : plain->socket();
    char byte = 0;
    const auto peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked > 0 || (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

runtime::Task<std::optional<UpstreamFailure>> connect_upstream(Upstream& up, const Origin& origin,
                                                               const ProxyServices& services, LiveConnection& live) {
    up.reset();
    const auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [resolve_error, resolved] = co_await resolver.async_resolve(origin.host, std::to_string(origin.port), kAsTuple);
    if (resolve_error) co_return UpstreamFailure{false, resolve_error.message()};
    std::vector<tcp::endpoint> allowed;
    for (const auto& entry : resolved) {
        if (!is_refused_target(entry.endpoint().address(), services.listening)) allowed.push_back(entry.endpoint());
    }
    if (allowed.empty()) {
        log.debug("Refused a target on this machine", {{"host", origin.host}});
        co_return UpstreamFailure{true, "the target is this machine"};
    }
    Stream stream(executor);
    stream.expires_after(services.timeouts.connect);
    if (live.closed) co_return UpstreamFailure{false, "proxy stopped"};
    live.upstream = &stream.socket();
    auto [connect_error, endpoint] = co_await stream.async_connect(allowed, kAsTuple);
    live.upstream = nullptr;
    if (connect_error) co_return UpstreamFailure{false, connect_error.message()};
    set_no_delay(stream.socket());
    if (!origin.tls) {
        up.plain.emplace(std::move(stream));
        live.upstream = &up.plain->socket();
    } else {
        up.tls.emplace(std::move(stream), *services.upstream_tls);
        live.upstream = &beast::get_lowest_layer(*up.tls).socket();
        verify_origin_name(up.tls->native_handle(), origin);
        beast::get_lowest_layer(*up.tls).expires_after(services.timeouts.connect);
        auto [handshake_error] = co_await up.tls->async_handshake(ssl::stream_base::client, kAsTuple);
        if (handshake_error) {
            up.reset();
            co_return UpstreamFailure{false, handshake_error.message()};
        }
    }
    if (live.closed) {
        up.reset();
        co_return UpstreamFailure{false, "proxy stopped"};
    }
    up.key = origin.key();
    co_return std::nullopt;
}

}  // namespace pellora::adblock::proxy
