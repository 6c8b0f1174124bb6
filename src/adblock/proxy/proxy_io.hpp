#pragma once

// What the parts of one proxy connection share: the stream types, the limits, small writes.
#include "adblock/proxy/blocked_response.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstddef>
#include <string_view>

namespace pellora::adblock::proxy {

using Stream = boost::beast::tcp_stream;
using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;
inline constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

inline constexpr std::size_t kHeaderLimit = 64 * 1024;
inline constexpr std::size_t kRelayChunk = 64 * 1024;

// Heads and bodies go out in separate writes; with Nagle's algorithm each exchange would wait for
// the peer's delayed acknowledgement (40 ms).
inline void set_no_delay(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

// An answer of the proxy's own that ends the connection: a status and, for a refusal, why.
template <class Client>
runtime::Task<void> write_status(Client& client, boost::beast::http::status status, unsigned version,
                                 std::string_view reason = {}) {
    namespace http = boost::beast::http;
    http::response<http::string_body> response{status, version};
    if (!reason.empty()) {
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = std::string(reason) + "\n";
    }
    response.prepare_payload();
    response.keep_alive(false);
    boost::beast::get_lowest_layer(client).expires_after(std::chrono::seconds(10));
    co_await http::async_write(client, response, kAsTuple);
}

template <class Client>
runtime::Task<bool> write_response(Client& client, Response& response, std::chrono::seconds idle) {
    boost::beast::get_lowest_layer(client).expires_after(idle);
    auto [error, written] = co_await boost::beast::http::async_write(client, response, kAsTuple);
    co_return !error;
}

inline runtime::Task<bool> write_text(Stream& client, std::string_view text) {
    client.expires_after(std::chrono::seconds(10));
    auto [error, n] = co_await boost::asio::async_write(client, boost::asio::buffer(text), kAsTuple);
    co_return !error;
}

}  // namespace pellora::adblock::proxy
