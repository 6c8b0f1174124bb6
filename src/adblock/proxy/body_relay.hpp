#pragma once

// Bodies relayed in bounded memory: streamed through one chunk, or, for a large download, read on
// another loop into a few fixed slots while the connection's loop writes them out.
#include "adblock/proxy/connection_registry.hpp"
#include "adblock/proxy/html_rewrite.hpp"
#include "adblock/proxy/proxy_io.hpp"
#include "adblock/proxy/proxy_services.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellora::adblock::proxy {
namespace body_relay_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Bodies at least this large (or of unknown length) are relayed by two loops at once.
inline constexpr std::uint64_t kPipelinedBody = 1024 * 1024;
inline constexpr std::size_t kPipelineSlots = 4;

// Streams the head and then the body as it comes, from one side to the other, through one fixed
// chunk: a request's upload or a response's download, of any size, in bounded memory. The body
// bytes already read (`already_read`) go first.
template <class Client, class Server, bool isRequest>
runtime::Task<bool> relay_body(Client& client, Server& server, beast::flat_buffer& server_buffer,
                               http::parser<isRequest, http::buffer_body>& parser, std::string_view already_read,
                               std::chrono::seconds idle) {
    auto& response = parser.get();
    http::serializer<isRequest, http::buffer_body> serializer{response};
    response.body().data = nullptr;
    response.body().more = true;
    beast::get_lowest_layer(client).expires_after(idle);
    if (auto [error, n] = co_await http::async_write_header(client, serializer, kAsTuple); error) co_return false;
    std::vector<char> chunk(kRelayChunk);
    bool first = !already_read.empty();
    do {
        if (first) {
            response.body().data = const_cast<char*>(already_read.data());
            response.body().size = already_read.size();
            response.body().more = !parser.is_done();
            first = false;
        } else if (!parser.is_done()) {
            response.body().data = chunk.data();
            response.body().size = chunk.size();
            beast::get_lowest_layer(server).expires_after(idle);
            auto [error, n] = co_await http::async_read(server, server_buffer, parser, kAsTuple);
            if (error && error != http::error::need_buffer) co_return false;
            response.body().size = chunk.size() - response.body().size;
            response.body().data = chunk.data();
            response.body().more = !parser.is_done();
        } else {
            response.body().data = nullptr;
            response.body().size = 0;
            response.body().more = false;
        }
        beast::get_lowest_layer(client).expires_after(idle);
        auto [error, n] = co_await http::async_write(client, serializer, kAsTuple);
        if (error && error != http::error::need_buffer) co_return false;
    } while (!serializer.is_done());
    co_return true;
}

// A body relayed by two loops: the client's side is written (and encrypted) on the connection's
// loop, the origin's side read (and decrypted) on another, through a few fixed slots handed back
// and forth. One loop alone would do both ends of every byte in turn.
class RelayPipe {
public:
    using Filled = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t, std::size_t)>;
    using Freed = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)>;

    RelayPipe(const runtime::Executor& reader, const runtime::Executor& writer)
        : memory_(kPipelineSlots * kRelayChunk), filled_(writer, kPipelineSlots), freed_(reader, kPipelineSlots) {}

    char* slot(std::size_t index) { return memory_.data() + index * kRelayChunk; }
    void close() {
        filled_.close();
        freed_.close();
    }
    bool open() { return freed_.is_open(); }
    Filled& filled() { return filled_; }
    Freed& freed() { return freed_; }

private:
    std::vector<char> memory_;
    Filled filled_;
    Freed freed_;
};

// The origin's side: fills free slots with body bytes straight from the stream (the head was
// parsed, the body needs no parser without chunks), passes them on; a zero length ends the body.
template <class Server>
runtime::Task<bool> fill_slots(RelayPipe& pipe, Server& server, beast::flat_buffer& server_buffer,
                               std::optional<std::uint64_t> remaining, std::uint64_t& reads) {
    const auto wanted = [&](std::size_t room) {
        return remaining ? static_cast<std::size_t>(std::min<std::uint64_t>(*remaining, room)) : room;
    };
    std::size_t unused = 0;
    bool ok = true;
    bool at_end = remaining && *remaining == 0;
    while (ok) {
        std::size_t index = unused;
        if (unused < kPipelineSlots) {
            ++unused;
        } else {
            auto [error, freed] = co_await pipe.freed().async_receive(kAsTuple);
            if (error) break;
            index = freed;
        }
        std::size_t length = 0;
        if (!at_end) {
            length = asio::buffer_copy(asio::buffer(pipe.slot(index), wanted(kRelayChunk)), server_buffer.data());
            server_buffer.consume(length);
            auto [error, n] =
                co_await asio::async_read(server, asio::buffer(pipe.slot(index) + length, wanted(kRelayChunk - length)),
                                          kAsTuple);
            ++reads;
            length += n;
            if (remaining) *remaining -= length;
            // Without a length only the end of the stream ends the body.
            const bool stream_end = error == asio::error::eof || error == ssl::error::stream_truncated;
            if (error && !(stream_end && !remaining)) ok = false;
            at_end = remaining ? *remaining == 0 : stream_end;
        }
        if (!ok) break;
        if (auto [error] = co_await pipe.filled().async_send({}, index, length, kAsTuple); error) ok = false;
        if (length == 0) break;
    }
    if (!ok) pipe.close();
    co_return ok;
}

// One coarse deadline for the origin's side instead of a timer armed per read: closes the socket
// once no read completed for `idle`, or once the client's side gave up.
template <class Server>
runtime::Task<void> watch_reads(Server& server, RelayPipe& pipe, const std::uint64_t& reads, std::chrono::seconds idle) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    std::uint64_t seen = reads;
    auto quiet = std::chrono::seconds(0);
    while (pipe.open() && quiet < idle) {
        tick.expires_after(std::chrono::seconds(1));
        if (auto [error] = co_await tick.async_wait(kAsTuple); error) co_return;
        quiet = reads == seen ? quiet + std::chrono::seconds(1) : std::chrono::seconds(0);
        seen = reads;
    }
    boost::system::error_code ignored;
    beast::get_lowest_layer(server).socket().close(ignored);
}

template <class Server>
runtime::Task<bool> fill_slots_watched(RelayPipe& pipe, Server& server, beast::flat_buffer& server_buffer,
                                       std::optional<std::uint64_t> remaining, std::chrono::seconds idle) {
    std::uint64_t reads = 0;
    auto result = co_await (fill_slots(pipe, server, server_buffer, remaining, reads) ||
                            watch_reads(server, pipe, reads, idle));
    co_return result.index() == 0 && std::get<0>(result);
}

// The client's side: the head, then each filled slot as it comes, handed back once written.
template <class Client>
runtime::Task<bool> drain_slots(RelayPipe& pipe, Client& client, const http::response_header<>& head,
                                const ProxyServices& services) {
    http::response<http::empty_body> response{head};
    http::response_serializer<http::empty_body> serializer{response};
    beast::get_lowest_layer(client).expires_after(services.timeouts.idle);
    bool ok = !std::get<0>(co_await http::async_write_header(client, serializer, kAsTuple));
    bool ended = false;
    while (ok) {
        auto [error, index, length] = co_await pipe.filled().async_receive(kAsTuple);
        if (error) {
            ok = false;
            break;
        }
        if (length == 0) {
            ended = true;
            break;
        }
        beast::get_lowest_layer(client).expires_after(services.timeouts.idle);
        auto [write_error, n] = co_await asio::async_write(client, asio::buffer(pipe.slot(index), length), kAsTuple);
        if (write_error) ok = false;
        if (!ok) break;
        if (auto [send_error] = co_await pipe.freed().async_send({}, index, kAsTuple); send_error) ok = false;
    }
    if (!ok) pipe.close();
    co_return ok && ended;
}

// Moves a socket's descriptor to another loop, so its reads complete there without a hop.
inline bool move_to_loop(tcp::socket& socket, const runtime::Executor& loop) {
    boost::system::error_code error;
    const auto protocol = socket.local_endpoint(error).protocol();
    if (error) return false;
    const auto descriptor = socket.release(error);
    if (error) return false;
    tcp::socket moved(loop);
    moved.assign(protocol, descriptor, error);
    if (error) {
        ::close(descriptor);
        return false;
    }
    socket = std::move(moved);
    return true;
}

// The origin's socket runs on the other loop meanwhile, left off the connection's record, since
// stop() closes recorded sockets from the connection's loop; it comes back before the next request.
template <class Client, class Server>
runtime::Task<bool> relay_body_pipelined(Client& client, Server& server, beast::flat_buffer& server_buffer,
                                         http::response_parser<http::buffer_body>& parser,
                                         const ProxyServices& services, LiveConnection& live) {
    const auto loop = co_await asio::this_coro::executor;
    const auto reader_loop = services.other_loop(loop);
    auto& origin_socket = beast::get_lowest_layer(server).socket();
    auto* const recorded = live.upstream;
    live.upstream = nullptr;
    if (!move_to_loop(origin_socket, reader_loop)) {
        live.upstream = recorded;
        co_return false;
    }
    beast::get_lowest_layer(server).expires_never();
    RelayPipe pipe(reader_loop, loop);
    const http::response_header<> head = parser.get().base();
    std::optional<std::uint64_t> remaining;
    if (const auto left = parser.content_length_remaining()) remaining = *left;
    auto [filled, drained] = co_await (
        asio::co_spawn(reader_loop,
                       fill_slots_watched(pipe, server, server_buffer, remaining,
                                          services.timeouts.idle),
                       asio::use_awaitable) &&
        drain_slots(pipe, client, head, services));
    const bool back = move_to_loop(origin_socket, loop);
    live.upstream = recorded;
    if (live.closed) live.close_sockets();
    co_return filled && drained && back;
}

inline bool large_or_unknown_body(const http::response_parser<http::buffer_body>& parser) {
    const auto length = parser.content_length();
    return !length || *length >= kPipelinedBody;
}

enum class Collected { Whole, TooLarge, Failed };

// Reads the page up to the rewrite limit; stops as soon as it is known to be larger.
template <class Server>
runtime::Task<Collected> collect_body(Server& server, beast::flat_buffer& server_buffer,
                                      http::response_parser<http::buffer_body>& parser, std::string& body,
                                      const ProxyServices& services) {
    std::vector<char> chunk(kRelayChunk);
    while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        beast::get_lowest_layer(server).expires_after(services.timeouts.idle);
        auto [error, n] = co_await http::async_read(server, server_buffer, parser, kAsTuple);
        if (error && error != http::error::need_buffer) co_return Collected::Failed;
        body.append(chunk.data(), chunk.size() - parser.get().body().size);
        if (body.size() > kMaxHtmlBody) co_return Collected::TooLarge;
    }
    co_return Collected::Whole;
}

}  // namespace body_relay_detail

using body_relay_detail::collect_body;
using body_relay_detail::Collected;
using body_relay_detail::large_or_unknown_body;
using body_relay_detail::relay_body;
using body_relay_detail::relay_body_pipelined;

}  // namespace pellora::adblock::proxy
