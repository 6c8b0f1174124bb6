#include "adblock/proxy/proxy_session.hpp"

#include "adblock/proxy/adblock_handler.hpp"
#include "adblock/proxy/body_relay.hpp"
#include "adblock/proxy/html_rewrite.hpp"
#include "adblock/proxy/splice.hpp"
#include "adblock/proxy/tunnels.hpp"
#include "adblock/proxy/upstream.hpp"
#include "logging/log.hpp"

#include <boost/beast/websocket/rfc6455.hpp>

#include <charconv>

namespace pellora::adblock::proxy {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

const logging::Logger log{"adblock::proxy"};

using RequestParser = http::request_parser<http::buffer_body>;

std::string_view path_of(std::string_view origin_form) { return origin_form.substr(0, origin_form.find('?')); }

// The body keeps the framing the client gave it (a length, or chunks), since it is streamed as it
// comes.
void prepare_upstream_request(http::request<http::buffer_body>& request, const Origin& origin, const std::string& origin_form,
                              bool upgrade) {
    request.target(origin_form);
    request.erase("proxy-connection");
    request.erase("proxy-authorization");
    request.erase(http::field::keep_alive);
    request.erase(http::field::te);
    request.erase(http::field::expect);  // the client was told to go on already
    if (!upgrade) {
        request.erase(http::field::connection);
        request.erase(http::field::upgrade);
        request.keep_alive(true);
    }
    if (request.find(http::field::host) == request.end()) request.set(http::field::host, origin.authority());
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
    if (!cosmetic) co_return co_await relay_body(client, server, server_buffer, parser, {}, services.timeouts.idle) && reusable;

    std::string body;
    switch (co_await collect_body(server, server_buffer, parser, body, services)) {
    case Collected::TooLarge:
        log.debug("HTML body too large for cosmetic injection, passing through");
        co_return co_await relay_body(client, server, server_buffer, parser, body, services.timeouts.idle) && reusable;
    case Collected::Failed: {
        log.warn("Failed to read HTML response body for cosmetic injection", {{"error", "origin connection failed"}});
        Response truncated;
        truncated.base() = parser.get().base();
        truncated.erase(http::field::transfer_encoding);
        truncated.set(http::field::content_length, "0");
        truncated.keep_alive(false);
        co_await write_response(client, truncated, services.timeouts.idle);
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
    co_return co_await write_response(client, page, services.timeouts.idle) && reusable;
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
            live.working();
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

// The head, then the body streamed from the client as it arrives.
template <class Client, class Server>
runtime::Task<bool> send_request(Server& server, Client& client, beast::flat_buffer& client_buffer,
                                 RequestParser& parser, const ProxyServices& services) {
    co_return co_await relay_body(server, client, client_buffer, parser, {}, services.timeouts.idle);
}

// Sends the request over the kept origin connection, or a fresh one when there is none or the
// origin has closed it. A request without a body is sent once more over a fresh connection when
// a kept one turns out to be closed after all; a streamed body cannot be sent twice.
template <class Client>
runtime::Task<std::optional<UpstreamFailure>> forward(Upstream& up, Client& client, beast::flat_buffer& client_buffer,
                                                      RequestParser& parser, const Origin& origin,
                                                      const ProxyServices& services, LiveConnection& live) {
    const bool bodiless = parser.is_done();
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool reused = up.connected_to(origin);
        if (reused && !up.still_open()) {
            up.reset();
            reused = false;
        }
        if (!reused) {
            if (auto failure = co_await connect_upstream(up, origin, services, live)) co_return failure;
        }
        const bool sent = up.tls ? co_await send_request(*up.tls, client, client_buffer, parser, services)
                                 : co_await send_request(*up.plain, client, client_buffer, parser, services);
        if (sent) co_return std::nullopt;
        up.reset();
        if (!reused || !bodiless) break;
    }
    co_return UpstreamFailure{false, "failed to send the request to the origin"};
}

template <class Client>
runtime::Task<bool> exchange(Client& client, beast::flat_buffer& client_buffer, RequestParser& parser,
                             RequestTarget& target, Upstream& up, const ProxyServices& services, LiveConnection& live) {
    auto& request = parser.get();
    AdblockHandler handler(services.engine, services.stats);
    auto verdict = co_await handler.handle_request(std::move(target.url), request, path_of(target.origin_form));
    const bool keep = request.keep_alive();
    const unsigned version = request.version();
    // An answer of our own leaves an unread body behind: nothing to keep alive after it.
    const auto own_answer = [&](Response& answer) -> runtime::Task<bool> {
        const bool kept = keep && parser.is_done();
        answer.version(version);
        answer.keep_alive(kept);
        co_return co_await write_response(client, answer, services.timeouts.idle) && kept;
    };
    if (verdict.blocked) co_return co_await own_answer(*verdict.blocked);
    const bool upgrade = beast::websocket::is_upgrade(request);
    const http::verb method = request.method();
    const bool bodiless = parser.is_done();
    prepare_upstream_request(request, target.origin, target.origin_form, upgrade);
    std::optional<UpstreamFailure> failure;
    // A kept-alive origin connection may have been closed by the origin meanwhile: one fresh try.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool reused = up.connected_to(target.origin);
        failure = co_await forward(up, client, client_buffer, parser, target.origin, services, live);
        if (failure) break;
        const Relayed relayed =
            up.tls ? co_await relay_response(client, client_buffer, *up.tls, up, method, handler, services, live)
                   : co_await relay_response(client, client_buffer, *up.plain, up, method, handler, services, live);
        if (relayed == Relayed::Kept) co_return keep;
        up.reset();
        if (relayed == Relayed::Closed) co_return false;
        failure = UpstreamFailure{false, "the origin closed the connection without an answer"};
        if (!reused || !bodiless) break;
    }
    if (failure->refused) {
        Response refused{http::status::forbidden, version};
        refused.set(http::field::content_type, "text/plain; charset=utf-8");
        refused.body() = std::string(kRefusedTargetText) + "\n";
        refused.prepare_payload();
        co_return co_await own_answer(refused);
    }
    log.error(fmt::format("Failed to forward request: {}", failure->reason));
    Response bad_gateway{http::status::bad_gateway, version};
    bad_gateway.set(http::field::content_length, "0");
    co_return co_await own_answer(bad_gateway);
}

// Requests on one client connection until it closes. Outside a tunnel a CONNECT ends the loop and
// is handed back, since the tunnel takes the connection over. The first head must come soon; a
// connection waiting for a head may give way to a newcomer when every place is taken.
template <class Client>
runtime::Task<std::optional<RequestHead>> serve_requests(Client& client, beast::flat_buffer& buffer,
                                                         const ProxyServices& services, LiveConnection& live,
                                                         const std::optional<Origin>& tunnel) {
    Upstream up(live);
    for (bool first = true;; first = false) {
        RequestParser parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(boost::none);
        live.waiting();
        beast::get_lowest_layer(client).expires_after(first ? services.timeouts.first_head : services.timeouts.idle);
        auto [error, n] = co_await http::async_read_header(client, buffer, parser, kAsTuple);
        if (error) {
            if (error != http::error::end_of_stream && error != beast::error::timeout &&
                error != asio::error::operation_aborted && error != asio::error::connection_reset)
                co_await write_status(client, http::status::bad_request, 11);
            co_return std::nullopt;
        }
        live.working();
        auto& request = parser.get();
        if (request.method() == http::verb::connect) {
            if (tunnel) co_await write_status(client, http::status::bad_request, request.version());
            if (tunnel) co_return std::nullopt;
            co_return RequestHead{std::move(request.base())};
        }
        auto target = parse_request_target(request.target(), tunnel);
        if (!target) {
            co_await write_status(client, http::status::bad_request, request.version());
            co_return std::nullopt;
        }
        if (!parser.is_done() && beast::iequals(request[http::field::expect], "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            co_await asio::async_write(client, asio::buffer(kContinue), kAsTuple);
        }
        if (!co_await exchange(client, buffer, parser, *target, up, services, live)) co_return std::nullopt;
    }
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

runtime::Task<void> serve_tunnel_requests(TlsStream& client, beast::flat_buffer& buffer, const ProxyServices& services,
                                          LiveConnection& live, const Origin& tunnel) {
    co_await serve_requests(client, buffer, services, live, tunnel);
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
