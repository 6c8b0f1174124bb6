#pragma once

// Both directions of a connection byte for byte: a spliced tunnel, a WebSocket after its 101.
#include "adblock/proxy/proxy_io.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <vector>

namespace pellora::adblock::proxy {
namespace splice_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// The peer ended its side: pass the end on as the stream's own kind of end.
inline runtime::Task<void> end_sending(Stream& to) {
    boost::system::error_code ignored;
    to.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
}

inline runtime::Task<void> end_sending(TlsStream& to) {
    beast::get_lowest_layer(to).expires_after(std::chrono::seconds(5));
    co_await to.async_shutdown(kAsTuple);
    boost::system::error_code ignored;
    beast::get_lowest_layer(to).socket().shutdown(tcp::socket::shutdown_send, ignored);
}

template <class A, class B>
runtime::Task<void> pump(A& from, B& to, std::chrono::seconds idle) {
    std::vector<char> chunk(kRelayChunk);
    for (;;) {
        beast::get_lowest_layer(from).expires_after(idle);
        auto [read_error, n] = co_await from.async_read_some(asio::buffer(chunk), kAsTuple);
        if (n > 0) {
            beast::get_lowest_layer(to).expires_after(idle);
            auto [write_error, written] = co_await asio::async_write(to, asio::buffer(chunk.data(), n), kAsTuple);
            if (write_error) read_error = write_error;
        }
        if (read_error) {
            boost::system::error_code ignored;
            if (read_error == asio::error::eof) {
                co_await end_sending(to);
            } else {
                beast::get_lowest_layer(to).socket().close(ignored);
                beast::get_lowest_layer(from).socket().close(ignored);
            }
            co_return;
        }
    }
}

// Both directions byte for byte, the bytes already read on either side first.
template <class A, class B>
runtime::Task<void> splice(A& a, beast::flat_buffer& a_buffer, B& b, beast::flat_buffer& b_buffer,
                           std::chrono::seconds idle) {
    if (a_buffer.size() > 0) {
        auto [error, n] = co_await asio::async_write(b, a_buffer.data(), kAsTuple);
        if (error) co_return;
        a_buffer.consume(a_buffer.size());
    }
    if (b_buffer.size() > 0) {
        auto [error, n] = co_await asio::async_write(a, b_buffer.data(), kAsTuple);
        if (error) co_return;
        b_buffer.consume(b_buffer.size());
    }
    co_await (pump(a, b, idle) && pump(b, a, idle));
}

}  // namespace splice_detail

using splice_detail::splice;

}  // namespace pellora::adblock::proxy
