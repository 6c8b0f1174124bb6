#include "fake_update_site.hpp"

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

#include <thread>

namespace pellora::fake {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

using Stream = asio::ssl::stream<tcp::socket>;

std::string head(int status, std::string_view extra) {
    return fmt::format("HTTP/1.1 {} {}\r\n{}Connection: close\r\n\r\n", status,
                       std::string_view(http::obsolete_reason(static_cast<http::status>(status))), extra);
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    if (duration.count() == 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> send_reply(Stream& stream, const CannedReply& reply) {
    std::string extra = fmt::format("Content-Length: {}\r\n", reply.body.size());
    if (reply.location) extra += fmt::format("Location: {}\r\n", *reply.location);
    if (!reply.body.empty()) extra += "Content-Type: application/json\r\n";
    std::string raw = head(reply.status, extra) + reply.body;
    co_await asio::async_write(stream, asio::buffer(raw), asio::use_awaitable);
}

asio::awaitable<void> send_file(Stream& stream, const ServedFile& file) {
    const std::string extra = file.declare_length ? fmt::format("Content-Length: {}\r\n", file.body.size())
                                                  : std::string("Transfer-Encoding: chunked\r\n");
    std::string raw = head(200, extra + "Content-Type: application/octet-stream\r\n");
    co_await asio::async_write(stream, asio::buffer(raw), asio::use_awaitable);
    const std::size_t limit = std::min({file.body.size(), file.cut_after.value_or(file.body.size()),
                                        file.stall_after.value_or(file.body.size())});
    for (std::size_t sent = 0; sent < limit;) {
        const std::size_t size = std::min(file.chunk_size, limit - sent);
        std::string piece = file.body.substr(sent, size);
        if (!file.declare_length) piece = fmt::format("{:x}\r\n{}\r\n", size, piece);
        co_await asio::async_write(stream, asio::buffer(piece), asio::use_awaitable);
        sent += size;
        if (sent < limit) co_await pause(file.pause);
    }
    if (file.stall_after) {
        char byte;
        co_await stream.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);  // until the client hangs up
        co_return;
    }
    if (file.cut_after) co_return;  // closed without the rest, and without close_notify
    if (!file.declare_length) co_await asio::async_write(stream, asio::buffer(std::string("0\r\n\r\n")), asio::use_awaitable);
    co_await stream.async_shutdown(asio::use_awaitable);
}

}  // namespace

struct FakeUpdateSite::Server {
    FakeUpdateSite& owner;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;

    explicit Server(FakeUpdateSite& site) : owner(site) {
        auto pair = owner.authority_.issue_server_certificate({"DNS:localhost", "IP:127.0.0.1"});
        tls.use_certificate_chain(asio::buffer(pair.certificate));
        tls.use_private_key(asio::buffer(pair.private_key), asio::ssl::context::pem);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        try {
            Stream stream(std::move(socket), tls);
            co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            boost::beast::flat_buffer buffer;
            http::request<http::empty_body> request;
            co_await http::async_read(stream, buffer, request, asio::use_awaitable);
            const std::string target(request.target());
            const std::string path = target.substr(0, target.find('?'));
            std::optional<ServedFile> file;
            CannedReply reply{404, "", std::nullopt};
            {
                std::lock_guard lock(owner.mutex_);
                owner.requests_.push_back(target);
                if (path == "/api/update/check") {
                    reply = owner.check_;
                } else if (auto found = owner.files_.find(path); found != owner.files_.end()) {
                    file = found->second;
                } else if (auto canned = owner.replies_.find(path); canned != owner.replies_.end()) {
                    reply = canned->second;
                }
            }
            if (file) {
                co_await send_file(stream, *file);
            } else {
                co_await send_reply(stream, reply);
                co_await stream.async_shutdown(asio::use_awaitable);
            }
        } catch (const std::exception&) {
            // The client went away or spoke nonsense; nothing to answer.
        }
    }
};

FakeUpdateSite::FakeUpdateSite(std::string host, std::uint16_t port)
    : host_(std::move(host)), server_(std::make_unique<Server>(*this)) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    server_->acceptor.open(endpoint.protocol());
    server_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    server_->acceptor.bind(endpoint);
    server_->acceptor.listen();
    port_ = server_->acceptor.local_endpoint().port();
    asio::co_spawn(server_->io, server_->accept_loop(), asio::detached);
    server_->thread = std::thread([server = server_.get()] { server->io.run(); });
}

FakeUpdateSite::~FakeUpdateSite() {
    server_->io.stop();
    server_->thread.join();
}

std::string FakeUpdateSite::base_url() const { return fmt::format("https://{}:{}", host_, port_); }

void FakeUpdateSite::set_check(CannedReply reply) {
    std::lock_guard lock(mutex_);
    check_ = std::move(reply);
}

void FakeUpdateSite::serve_file(const std::string& path, ServedFile file) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(file);
}

void FakeUpdateSite::serve_reply(const std::string& path, CannedReply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
}

std::vector<std::string> FakeUpdateSite::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace pellora::fake
