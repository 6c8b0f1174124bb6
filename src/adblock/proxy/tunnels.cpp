#include "adblock/proxy/tunnels.hpp"

#include "adblock/proxy/adblock_handler.hpp"
#include "adblock/proxy/splice.hpp"
#include "adblock/proxy/upstream.hpp"
#include "logging/log.hpp"

#include <boost/asio/ip/address.hpp>

namespace pellora::adblock::proxy {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;

namespace {

const logging::Logger log{"adblock::proxy"};

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

// An address given as such is refused before any tunnel opens; a name is checked where it is
// connected to (the splice here, each request of an intercepted tunnel).
bool refused_literal(const Origin& origin, const ProxyServices& services) {
    if (!origin.is_ip()) return false;
    boost::system::error_code error;
    const auto address = asio::ip::make_address(origin.host, error);
    return !error && is_refused_target(address, services.listening);
}

runtime::Task<void> splice_tunnel(Stream& client, beast::flat_buffer& buffer, const Origin& origin,
                                  const ProxyServices& services, LiveConnection& live) {
    const auto host_only = co_await services.engine->check_network_request("https://" + origin.authority() + "/", "",
                                                                           "other");
    if (host_only.blocked) {
        co_await write_status(client, http::status::forbidden, 11);
        co_return;
    }
    Upstream up(live);
    Origin plain = origin;
    plain.tls = false;  // the client speaks TLS to the origin itself
    if (auto failure = co_await connect_upstream(up, plain, services, live)) {
        if (failure->refused) {
            co_await write_status(client, http::status::forbidden, 11, kRefusedTargetText);
            co_return;
        }
        log.error(fmt::format("Failed to forward request: {}", failure->reason));
        co_await write_status(client, http::status::bad_gateway, 11);
        co_return;
    }
    if (!co_await write_text(client, kEstablished)) co_return;
    live.working();
    co_await splice(client, buffer, *up.plain, up.buffer, services.timeouts.tunnel);
}

runtime::Task<void> intercept_tunnel(Stream client, beast::flat_buffer& buffer, const Origin& origin,
                                     const ProxyServices& services, LiveConnection& live) {
    auto context = services.authority->server_context(origin.host);
    if (!context) {
        co_await write_status(client, http::status::bad_gateway, 11);
        co_return;
    }
    if (!co_await write_text(client, kEstablished)) co_return;
    TlsStream tls(std::move(client), *context);
    live.client = &beast::get_lowest_layer(tls).socket();
    // Until the first request inside has come, the tunnel is a connection without a head.
    live.waiting();
    beast::get_lowest_layer(tls).expires_after(services.timeouts.first_head);
    auto [error, used] = co_await tls.async_handshake(ssl::stream_base::server, buffer.data(), kAsTuple);
    if (error) co_return;
    buffer.consume(used);
    co_await serve_tunnel_requests(tls, buffer, services, live, origin);
}

}  // namespace

runtime::Task<void> serve_connect(Stream client, beast::flat_buffer& buffer, RequestHead connect,
                                  const ProxyServices& services, LiveConnection& live) {
    live.client = &client.socket();
    auto origin = parse_connect_target(connect.target());
    if (!origin) {
        co_await write_status(client, http::status::bad_request, connect.version());
        co_return;
    }
    AdblockHandler handler(services.engine, services.stats);
    auto verdict = co_await handler.handle_request(std::string(connect.target()), connect, "");
    // A 2xx answer would open the tunnel: a blocked CONNECT is refused instead.
    if (verdict.blocked) {
        co_await write_status(client, http::status::forbidden, connect.version());
        co_return;
    }
    if (refused_literal(*origin, services)) {
        co_await write_status(client, http::status::forbidden, connect.version(), kRefusedTargetText);
        co_return;
    }
    if (services.root_installed && services.root_installed())
        co_await intercept_tunnel(std::move(client), buffer, *origin, services, live);
    else
        co_await splice_tunnel(client, buffer, *origin, services, live);
}

}  // namespace pellora::adblock::proxy
