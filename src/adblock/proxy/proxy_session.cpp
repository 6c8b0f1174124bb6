#include "adblock/proxy/proxy_session.hpp"

#include "adblock/proxy/adblock_handler.hpp"
#include "adblock/proxy/html_rewrite.hpp"
#include "adblock/proxy/request_target.hpp"
#include "logging/log.hpp"
#include "runtime/own_strand.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <vector>

namespace pellora::adblock::proxy {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

const logging::Logger log{"adblock::proxy"};

using Stream = beast::tcp_stream;
using TlsStream = ssl::stream<beast::tcp_stream>;
using Request = http::request<http::string_body>;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kRequestBodyLimit = 64 * 1024 * 1024;
constexpr std::size_t kRelayChunk = 64 * 1024;
// Bodies at least this large (or of unknown length) are relayed by two loops at once.
constexpr std::uint64_t kPipelinedBody = 1024 * 1024;
constexpr std::size_t kPipelineSlots = 4;

std::string_view path_of(std::string_view origin_form) { return origin_form.substr(0, origin_form.find('?')); }

// Heads and bodies go out in separate writes; with Nagle's algorithm each exchange would wait for
// the peer's delayed acknowledgement (40 ms).
void set_no_delay(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

// The origin connection of one client connection; reused while requests go to the same origin.
class Upstream {
public:
    explicit Upstream(LiveConnection& live) : live_(live) {}
    ~Upstream() { reset(); }
    Upstream(const Upstream&) = delete;
    Upstream& operator=(const Upstream&) = delete;

    void reset() {
        live_.upstream = nullptr;
        tls.reset();
        plain.reset();
        buffer.clear();
        key.clear();
    }
    bool connected_to(const Origin& origin) const { return !key.empty() && key == origin.key(); }
    tcp::socket& socket() { return tls ? beast::get_lowest_layer(*tls).socket() : plain->socket(); }
    beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

    std::string key;
    std::optional<Stream> plain;
    std::optional<TlsStream> tls;
    beast::flat_buffer buffer;

private:
    LiveConnection& live_;
};

void verify_origin_name(SSL* ssl, const Origin& origin) {
    if (origin.is_ip()) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), origin.host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, origin.host.c_str());
        SSL_set1_host(ssl, origin.host.c_str());
    }
}

runtime::Task<std::optional<std::string>> connect_upstream(Upstream& up, const Origin& origin,
                                                           const ProxyServices& services, LiveConnection& live) {
    up.reset();
    const auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [resolve_error, endpoints] =
        co_await resolver.async_resolve(origin.host, std::to_string(origin.port), kAsTuple);
    if (resolve_error) co_return resolve_error.message();
    Stream stream(executor);
    stream.expires_after(services.timeouts.connect);
    if (live.closed) co_return std::string("proxy stopped");
    live.upstream = &stream.socket();
    auto [connect_error, endpoint] = co_await stream.async_connect(endpoints, kAsTuple);
    live.upstream = nullptr;
    if (connect_error) co_return connect_error.message();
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
            co_return handshake_error.message();
        }
    }
    if (live.closed) {
        up.reset();
        co_return std::string("proxy stopped");
    }
    up.key = origin.key();
    co_return std::nullopt;
}

template <class Client>
runtime::Task<void> write_status(Client& client, http::status status, unsigned version) {
    http::response<http::empty_body> response{status, version};
    response.set(http::field::content_length, "0");
    response.keep_alive(false);
    beast::get_lowest_layer(client).expires_after(std::chrono::seconds(10));
    co_await http::async_write(client, response, kAsTuple);
}

template <class Client>
runtime::Task<bool> write_response(Client& client, Response& response, const ProxyServices& services) {
    beast::get_lowest_layer(client).expires_after(services.timeouts.idle);
    auto [error, written] = co_await http::async_write(client, response, kAsTuple);
    co_return !error;
}

void prepare_upstream_request(Request& request, const Origin& origin, const std::string& origin_form, bool upgrade) {
    request.target(origin_form);
    request.erase("proxy-connection");
    request.erase("proxy-authorization");
    request.erase(http::field::keep_alive);
    request.erase(http::field::te);
    request.erase(http::field::expect);  // the body is already here
    if (!upgrade) {
        request.erase(http::field::connection);
        request.erase(http::field::upgrade);
        request.keep_alive(true);
    }
    if (request.find(http::field::host) == request.end()) request.set(http::field::host, origin.authority());
    if (!request.body().empty() || request.find(http::field::content_length) != request.end()) request.prepare_payload();
}

// The peer ended its side: pass the end on as the stream's own kind of end.
runtime::Task<void> end_sending(Stream& to) {
    boost::system::error_code ignored;
    to.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
}

runtime::Task<void> end_sending(TlsStream& to) {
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

// Streams the rest of the origin's body to the client as it comes; `already_read` goes first.
template <class Client, class Server>
runtime::Task<bool> relay_body(Client& client, Server& server, beast::flat_buffer& server_buffer,
                               http::response_parser<http::buffer_body>& parser, std::string_view already_read,
                               const ProxyServices& services) {
    auto& response = parser.get();
    http::response_serializer<http::buffer_body> serializer{response};
    response.body().data = nullptr;
    response.body().more = true;
    beast::get_lowest_layer(client).expires_after(services.timeouts.idle);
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
            beast::get_lowest_layer(server).expires_after(services.timeouts.idle);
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
        beast::get_lowest_layer(client).expires_after(services.timeouts.idle);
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
bool move_to_loop(tcp::socket& socket, const runtime::Executor& loop) {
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
        runtime::run_on(reader_loop,
                        fill_slots_watched(pipe, server, server_buffer, remaining, services.timeouts.idle)) &&
        drain_slots(pipe, client, head, services));
    const bool back = move_to_loop(origin_socket, loop);
    live.upstream = recorded;
    if (live.closed) live.close_sockets();
    co_return filled && drained && back;
}

bool large_or_unknown_body(const http::response_parser<http::buffer_body>& parser) {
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

bool declared_too_large(const http::fields& fields) {
    const auto length = fields.find(http::field::content_length);
    if (length == fields.end()) return false;
    std::uint64_t value = 0;
    const auto text = length->value();
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && value > kMaxHtmlBody;
}

// Everything after the origin's head: the page rewrite, or the body streamed through.
template <class Client, class Server>
runtime::Task<bool> answer_with_body(Client& client, Server& server, beast::flat_buffer& server_buffer,
                                     http::response_parser<http::empty_body>& head, http::verb method,
                                     AdblockHandler& handler, const ProxyServices& services, LiveConnection& live) {
    http::response_parser<http::buffer_body> parser{std::move(head)};
    std::optional<engine::CosmeticResult> cosmetic;
    if (is_rewritable_html(method, parser.get().result_int(), parser.get()) && !declared_too_large(parser.get()))
        cosmetic = co_await handler.cosmetic_filters();
    // A body that only the end of the connection delimits leaves nothing to keep alive.
    const bool reusable = !parser.need_eof() && parser.get().keep_alive();
    if (!cosmetic && services.other_loop && !parser.is_done() && !parser.chunked() && large_or_unknown_body(parser))
        co_return co_await relay_body_pipelined(client, server, server_buffer, parser, services, live) && reusable;
    if (!cosmetic) co_return co_await relay_body(client, server, server_buffer, parser, {}, services) && reusable;

    std::string body;
    switch (co_await collect_body(server, server_buffer, parser, body, services)) {
    case Collected::TooLarge:
        log.debug("HTML body too large for cosmetic injection, passing through");
        co_return co_await relay_body(client, server, server_buffer, parser, body, services) && reusable;
    case Collected::Failed: {
        log.warn("Failed to read HTML response body for cosmetic injection", {{"error", "origin connection failed"}});
        Response truncated;
        truncated.base() = parser.get().base();
        truncated.erase(http::field::transfer_encoding);
        truncated.set(http::field::content_length, "0");
        truncated.keep_alive(false);
        co_await write_response(client, truncated, services);
        co_return false;
    }
    case Collected::Whole:
        break;
    }
    Response page;
    page.base() = parser.get().base();
    page.body() = std::move(body);
    rewrite_html_response(page, *cosmetic, handler.current_url().value_or(""));
    if (page.find(http::field::content_length) == page.end() && !page.chunked()) {
        page.set(http::field::content_length, std::to_string(page.body().size()));
    }
    co_return co_await write_response(client, page, services) && reusable;
}

// The origin's answer to a request already sent: 1xx heads passed on, a 101 spliced, the rest streamed.
enum class Relayed { Kept, Closed, NoAnswer };

template <class Client, class Server>
runtime::Task<Relayed> relay_response(Client& client, beast::flat_buffer& client_buffer, Server& server,
                                      Upstream& up, http::verb method, AdblockHandler& handler,
                                      const ProxyServices& services, LiveConnection& live) {
    bool interim_sent = false;
    for (;;) {
        http::response_parser<http::empty_body> head;
        head.header_limit(kHeaderLimit);
        head.body_limit(boost::none);
        if (method == http::verb::head) head.skip(true);
        beast::get_lowest_layer(server).expires_after(services.timeouts.idle);
        auto [error, n] = co_await http::async_read_header(server, up.buffer, head, kAsTuple);
        if (error) co_return interim_sent ? Relayed::Closed : Relayed::NoAnswer;
        const unsigned status = head.get().result_int();
        if (status == 101) {
            http::response<http::empty_body> switching{head.get().base()};
            beast::get_lowest_layer(client).expires_after(services.timeouts.idle);
            http::response_serializer<http::empty_body> serializer{switching};
            if (auto [write_error, w] = co_await http::async_write_header(client, serializer, kAsTuple); write_error)
                co_return Relayed::Closed;
            co_await splice(client, client_buffer, server, up.buffer, services.timeouts.tunnel);
            co_return Relayed::Closed;
        }
        if (status >= 100 && status < 200) {
            http::response<http::empty_body> interim{head.get().base()};
            http::response_serializer<http::empty_body> serializer{interim};
            if (auto [write_error, w] = co_await http::async_write_header(client, serializer, kAsTuple); write_error)
                co_return Relayed::Closed;
            interim_sent = true;
            continue;
        }
        const bool kept = co_await answer_with_body(client, server, up.buffer, head, method, handler, services, live);
        co_return kept ? Relayed::Kept : Relayed::Closed;
    }
}

template <class Server>
runtime::Task<bool> send_request(Server& server, Request& request, const ProxyServices& services) {
    beast::get_lowest_layer(server).expires_after(services.timeouts.idle);
    auto [error, n] = co_await http::async_write(server, request, kAsTuple);
    co_return !error;
}

// Sends the request, reconnecting once when a kept-alive origin connection turns out to be closed.
runtime::Task<std::optional<std::string>> forward(Upstream& up, Request& request, const Origin& origin,
                                                  const ProxyServices& services, LiveConnection& live) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool reused = up.connected_to(origin);
        if (!reused) {
            if (auto failure = co_await connect_upstream(up, origin, services, live)) co_return failure;
        }
        const bool sent = up.tls ? co_await send_request(*up.tls, request, services)
                                 : co_await send_request(*up.plain, request, services);
        if (sent) co_return std::nullopt;
        up.reset();
        if (!reused) break;
    }
    co_return std::string("failed to send the request to the origin");
}

template <class Client>
runtime::Task<bool> exchange(Client& client, beast::flat_buffer& client_buffer, Request& request,
                             const Origin& origin, std::string url, const std::string& origin_form, Upstream& up,
                             const ProxyServices& services, LiveConnection& live) {
    AdblockHandler handler(services.engine, services.stats);
    auto verdict = co_await handler.handle_request(std::move(url), request, path_of(origin_form));
    const bool keep = request.keep_alive();
    if (verdict.blocked) {
        verdict.blocked->version(request.version());
        verdict.blocked->keep_alive(keep);
        co_return co_await write_response(client, *verdict.blocked, services) && keep;
    }
    const bool upgrade = beast::websocket::is_upgrade(request);
    const http::verb method = request.method();
    prepare_upstream_request(request, origin, origin_form, upgrade);
    std::optional<std::string> failure;
    // A kept-alive origin connection may have been closed by the origin meanwhile: one fresh try.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool reused = up.connected_to(origin);
        failure = co_await forward(up, request, origin, services, live);
        if (failure) break;
        const Relayed relayed =
            up.tls ? co_await relay_response(client, client_buffer, *up.tls, up, method, handler, services, live)
                   : co_await relay_response(client, client_buffer, *up.plain, up, method, handler, services, live);
        if (relayed == Relayed::Kept) co_return keep;
        up.reset();
        if (relayed == Relayed::Closed) co_return false;
        failure = "the origin closed the connection without an answer";
        if (!reused) break;
    }
    log.error(fmt::format("Failed to forward request: {}", *failure));
    Response bad_gateway{http::status::bad_gateway, request.version()};
    bad_gateway.set(http::field::content_length, "0");
    bad_gateway.keep_alive(keep);
    co_return co_await write_response(client, bad_gateway, services) && keep;
}

// Requests on one client connection until it closes. Outside a tunnel a CONNECT ends the loop and
// is handed back, since the tunnel takes the connection over.
template <class Client>
runtime::Task<std::optional<Request>> serve_requests(Client& client, beast::flat_buffer& buffer,
                                                     const ProxyServices& services, LiveConnection& live,
                                                     const std::optional<Origin>& tunnel) {
    Upstream up(live);
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kRequestBodyLimit);
        beast::get_lowest_layer(client).expires_after(services.timeouts.idle);
        auto [error, n] = co_await http::async_read_header(client, buffer, parser, kAsTuple);
        if (error) {
            if (error != http::error::end_of_stream && error != beast::error::timeout &&
                error != asio::error::operation_aborted && error != asio::error::connection_reset)
                co_await write_status(client, http::status::bad_request, 11);
            co_return std::nullopt;
        }
        Request& request = parser.get();
        if (request.method() == http::verb::connect) {
            if (tunnel) co_await write_status(client, http::status::bad_request, request.version());
            co_return tunnel ? std::nullopt : std::optional<Request>(parser.release());
        }
        if (beast::iequals(request[http::field::expect], "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            co_await asio::async_write(client, asio::buffer(kContinue), kAsTuple);
        }
        if (!parser.is_done()) {
            auto [body_error, m] = co_await http::async_read(client, buffer, parser, kAsTuple);
            if (body_error) {
                if (body_error == http::error::body_limit)
                    co_await write_status(client, http::status::payload_too_large, request.version());
                co_return std::nullopt;
            }
        }
        auto target = parse_request_target(request.target(), tunnel);
        if (!target) {
            co_await write_status(client, http::status::bad_request, request.version());
            co_return std::nullopt;
        }
        if (!co_await exchange(client, buffer, request, target->origin, std::move(target->url), target->origin_form, up,
                               services, live))
            co_return std::nullopt;
    }
}

runtime::Task<bool> write_text(Stream& client, std::string_view text) {
    client.expires_after(std::chrono::seconds(10));
    auto [error, n] = co_await asio::async_write(client, asio::buffer(text), kAsTuple);
    co_return !error;
}

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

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
        log.error(fmt::format("Failed to forward request: {}", *failure));
        co_await write_status(client, http::status::bad_gateway, 11);
        co_return;
    }
    if (!co_await write_text(client, kEstablished)) co_return;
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
    beast::get_lowest_layer(tls).expires_after(services.timeouts.connect);
    auto [error, used] = co_await tls.async_handshake(ssl::stream_base::server, buffer.data(), kAsTuple);
    if (error) co_return;
    buffer.consume(used);
    co_await serve_requests(tls, buffer, services, live, origin);
}

runtime::Task<void> serve_connect(Stream client, beast::flat_buffer& buffer, Request connect,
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
    if (services.root_installed && services.root_installed())
        co_await intercept_tunnel(std::move(client), buffer, *origin, services, live);
    else
        co_await splice_tunnel(client, buffer, *origin, services, live);
}

// Clears the socket pointers before the frame that owns the sockets goes away.
struct LiveGuard {
    LiveConnection& live;
    ~LiveGuard() {
        live.client = nullptr;
        live.upstream = nullptr;
    }
};

}  // namespace

void LiveConnection::close_sockets() {
    closed = true;
    boost::system::error_code ignored;
    if (client != nullptr) client->close(ignored);
    if (upstream != nullptr) upstream->close(ignored);
}

std::shared_ptr<LiveConnection> ConnectionRegistry::admit(asio::any_io_executor loop) {
    std::lock_guard lock(mutex_);
    if (closed_ || live_.size() >= limit_) return nullptr;
    auto connection = std::make_shared<LiveConnection>(LiveConnection{std::move(loop)});
    live_.emplace(connection.get(), connection);
    return connection;
}

void ConnectionRegistry::release(const std::shared_ptr<LiveConnection>& connection) {
    std::lock_guard lock(mutex_);
    live_.erase(connection.get());
}

void ConnectionRegistry::close_all() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& [key, connection] : live_) {
        asio::post(connection->loop, [connection] { connection->close_sockets(); });
    }
}

std::size_t ConnectionRegistry::size() const {
    std::lock_guard lock(mutex_);
    return live_.size();
}

runtime::Task<void> serve_client(tcp::socket socket, std::shared_ptr<const ProxyServices> services,
                                 std::shared_ptr<LiveConnection> live) {
    LiveGuard guard{*live};
    set_no_delay(socket);
    Stream client(std::move(socket));
    live->client = &client.socket();
    if (live->closed) co_return;
    beast::flat_buffer buffer;
    auto connect = co_await serve_requests(client, buffer, *services, *live, std::nullopt);
    if (connect) co_await serve_connect(std::move(client), buffer, std::move(*connect), *services, *live);
}

}  // namespace pellora::adblock::proxy
