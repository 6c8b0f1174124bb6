#pragma once

#include "adblock/proxy/connection_registry.hpp"
#include "adblock/proxy/proxy_io.hpp"
#include "adblock/proxy/proxy_services.hpp"
#include "adblock/proxy/request_target.hpp"

#include <boost/beast/core/flat_buffer.hpp>

#include <memory>

namespace pellora::adblock::proxy {

using RequestHead = boost::beast::http::request<boost::beast::http::empty_body>;

// Serves one client connection to its end: proxy requests, CONNECT tunnels (intercepted while our
// root is installed, otherwise spliced), WebSocket upgrades.
runtime::Task<void> serve_client(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ProxyServices> services,
                                 std::shared_ptr<LiveConnection> live);

// The requests inside an intercepted tunnel to `tunnel`, in origin form.
runtime::Task<void> serve_tunnel_requests(TlsStream& client, boost::beast::flat_buffer& buffer,
                                          const ProxyServices& services, LiveConnection& live, const Origin& tunnel);

}  // namespace pellora::adblock::proxy
