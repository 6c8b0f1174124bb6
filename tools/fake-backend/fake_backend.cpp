#include "fake_backend.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace pellora::fake {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

Json default_relays() {
    auto relay = [](const char* id, const char* host, const char* region, const char* city, const char* country,
                    const char* ip, const char* status, double lat, double lon) {
        return Json{{"id", id},
                    {"hostname", host},
                    {"region", region},
                    {"city", city},
                    {"country_code", country},
                    {"public_ip", ip},
                    {"wireguard_port", 51820},
                    {"quic_port", 4433},
                    {"current_clients", 12},
                    {"max_clients", 500},
                    {"status", status},
                    {"latitude", lat},
                    {"longitude", lon},
                    {"created_at", "2026-01-05T10:00:00+00:00"}};
    };
    return Json::array({
        relay("6f1d2c3b-0000-4000-8000-000000000001", "fra-1.relay.pellora.test", "eu-central", "Frankfurt", "DE",
              "127.0.0.1", "online", 50.11, 8.68),
        relay("6f1d2c3b-0000-4000-8000-000000000002", "ams-1.relay.pellora.test", "eu-central", "Amsterdam", "NL",
              "127.0.0.1", "degraded", 52.37, 4.9),
        relay("6f1d2c3b-0000-4000-8000-000000000003", "nyc-1.relay.pellora.test", "us-east", "New York", "US",
              "127.0.0.1", "online", 40.71, -74.0),
        relay("6f1d2c3b-0000-4000-8000-000000000004", "sin-1.relay.pellora.test", "ap-southeast", "Singapore", "SG",
              "127.0.0.1", "offline", 1.35, 103.82),
    });
}

namespace {

struct AlpnRecorder {
    std::mutex& mutex;
    std::vector<std::string>& offered;
};

// Notes what the client offered and settles on HTTP/1.1, the only protocol Beast serves here.
int select_protocol(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                    unsigned in_length, void* arg) {
    auto* recorder = static_cast<AlpnRecorder*>(arg);
    std::string names;
    for (unsigned i = 0; i < in_length && i + 1 + in[i] <= in_length; i += 1u + in[i]) {
        names += (names.empty() ? "" : ",") + std::string(reinterpret_cast<const char*>(in + i + 1), in[i]);
    }
    {
        std::lock_guard lock(recorder->mutex);
        recorder->offered.push_back(names);
    }
    static const unsigned char http11[] = "\x08http/1.1";
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, out_length, http11, sizeof http11 - 1, in, in_length) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

std::unique_ptr<asio::ssl::context> server_context(const PemPair& pair, AlpnRecorder* recorder) {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    context->use_certificate_chain(asio::buffer(pair.certificate));
    context->use_private_key(asio::buffer(pair.private_key), asio::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(context->native_handle(), select_protocol, recorder);
    return context;
}

std::string raw_head(const FakeReply& reply, std::size_t content_length, bool keep_alive) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                   std::string_view(http::obsolete_reason(static_cast<http::status>(reply.status))));
    for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
    if (reply.status != 204 && reply.status != 304) head += fmt::format("Content-Length: {}\r\n", content_length);
    head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return head;
}

}  // namespace

struct FakeBackend::Server {
    FakeBackend& owner;
    AlpnRecorder alpn{owner.mutex_, owner.offered_protocols_};
    std::unique_ptr<asio::ssl::context> trusted;
    std::unique_ptr<asio::ssl::context> rogue;
    std::unique_ptr<asio::ssl::context> wrong_name;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;

    explicit Server(FakeBackend& backend) : owner(backend) {
        const std::vector<std::string> names{"DNS:localhost", "IP:127.0.0.1", "IP:::1"};
        trusted = server_context(owner.authority_.issue_server_certificate(names), &alpn);
        rogue = server_context(owner.rogue_authority_.issue_server_certificate(names), &alpn);
        wrong_name = server_context(owner.authority_.issue_server_certificate({"DNS:wrong-host.pellora.test"}), &alpn);
    }

    asio::ssl::context& context_now() {
        switch (owner.certificate_.load()) {
        case Certificate::RogueAuthority:
            return *rogue;
        case Certificate::WrongName:
            return *wrong_name;
        case Certificate::Trusted:
            break;
        }
        return *trusted;
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }

    // Records the request and works out the answer, faults applied.
    std::pair<FakeReply, Fault> answer(FakeRequest request) {
        std::lock_guard lock(owner.mutex_);
        std::string route = request.method + " " + request.path();
        owner.requests_.push_back(request);
        FakeReply reply = owner.state_.handle(request);
        Fault fault;
        if (auto found = owner.faults_.find(route); found != owner.faults_.end()) {
            fault = found->second;
            if (found->second.times > 0 && --found->second.times == 0) owner.faults_.erase(found);
        }
        if (fault.status) reply.status = *fault.status;
        if (fault.body) {
            reply.body = *fault.body;
            reply.headers = {{"Content-Type", "application/json"}};
        }
        return {std::move(reply), fault};
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        try {
            asio::ssl::stream<tcp::socket> stream(std::move(socket), context_now());
            co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            boost::beast::flat_buffer buffer;
            for (;;) {
                http::request_parser<http::string_body> parser;
                parser.body_limit(4 << 20);
                co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
                auto& message = parser.get();
                FakeRequest request{std::string(message.method_string()), std::string(message.target()), {},
                                    message.body()};
                for (const auto& field : message) {
                    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
                }
                bool keep_alive = message.keep_alive();
                auto [reply, fault] = answer(std::move(request));
                if (fault.delay.count() > 0) {
                    asio::steady_timer timer(io, fault.delay);
                    co_await timer.async_wait(asio::use_awaitable);
                }
                while (fault.hold && !owner.released_) {
                    asio::steady_timer timer(io, std::chrono::milliseconds(5));
                    co_await timer.async_wait(asio::use_awaitable);
                }
                if (fault.body_mode == Fault::Body::Whole) {
                    std::string raw = raw_head(reply, reply.body.size(), keep_alive) + reply.body;
                    co_await asio::async_write(stream, asio::buffer(raw), asio::use_awaitable);
                    if (!keep_alive) break;
                    continue;
                }
                std::string body = reply.body.empty() ? std::string("{}") : reply.body;
                std::string raw = raw_head(reply, body.size(), false) + body.substr(0, body.size() / 2);
                co_await asio::async_write(stream, asio::buffer(raw), asio::use_awaitable);
                if (fault.body_mode == Fault::Body::Stall) {
                    // Hold the connection open and silent until the client hangs up.
                    char byte;
                    co_await stream.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
                }
                break;  // closing without close_notify: the client sees the body cut short
            }
        } catch (const std::exception&) {
            // The client went away or spoke nonsense; nothing to answer.
        }
    }
};

FakeBackend::FakeBackend(FakeBackendOptions options)
    : api_key_(options.config.api_key), state_(std::move(options.config)), server_(std::make_unique<Server>(*this)) {
    tcp::endpoint endpoint(asio::ip::make_address(options.address), options.port);
    server_->acceptor.open(endpoint.protocol());
    server_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    server_->acceptor.bind(endpoint);
    server_->acceptor.listen();
    port_ = server_->acceptor.local_endpoint().port();
    asio::co_spawn(server_->io, server_->accept_loop(), asio::detached);
    server_->thread = std::thread([server = server_.get()] { server->io.run(); });
}

FakeBackend::~FakeBackend() {
    server_->io.stop();
    server_->thread.join();
}

std::string FakeBackend::base_url() const { return fmt::format("https://127.0.0.1:{}", port_); }

void FakeBackend::set_fault(const std::string& route, Fault fault) {
    std::lock_guard lock(mutex_);
    faults_[route] = std::move(fault);
}

void FakeBackend::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::vector<FakeRequest> FakeBackend::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<FakeRequest> FakeBackend::requests_to(std::string_view route) const {
    std::lock_guard lock(mutex_);
    std::vector<FakeRequest> matching;
    for (const auto& request : requests_) {
        if (request.method + " " + request.path() == route) matching.push_back(request);
    }
    return matching;
}

std::vector<std::string> FakeBackend::offered_protocols() const {
    std::lock_guard lock(mutex_);
    return offered_protocols_;
}

void FakeBackend::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

}  // namespace pellora::fake
