#pragma once

#include "adblock/cert/certificate_builder.hpp"
#include "adblock/proxy/body_codec.hpp"
#include "private_namespaces.hpp"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <openssl/evp.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A small HTTPS origin on the test namespace's LAN address (the proxy never connects to loopback)
// that counts every request it receives, by path.
namespace pellora::adblock::proxy::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

inline constexpr const char* kOriginName = "origin.test";  // the LAN address, in the private /etc/hosts

inline const std::string kPage =
    "<!doctype html><html><head><title>Origin</title></head><body><div class=\"ad\">ad</div></body></html>";

// A CA of the test's own and a leaf it signs for the origin's name.
struct OriginCertificates {
    std::string ca_pem;
    std::string leaf_pem;
    std::string leaf_key_pem;

    OriginCertificates() : OriginCertificates(cert::generate_root().value()) {}

    // A leaf from the given root, e.g. the proxy's own.
    explicit OriginCertificates(const cert::PemPair& root) {
        ca_pem = root.certificate;
        cert::CertPtr ca = cert::read_certificate_pem(root.certificate);
        cert::KeyPtr ca_key = cert::read_private_key_pem(root.private_key);
        cert::KeyPtr key = cert::generate_p256_key();
        // One SAN per leaf: the proxy reaches the origin by its name.
        cert::CertPtr leaf = cert::issue_leaf(ca.get(), ca_key.get(), key.get(), kOriginName,
                                              std::chrono::system_clock::now());
        leaf_pem = cert::certificate_pem(leaf.get());
        leaf_key_pem = cert::private_key_pem(key.get());
    }
};

// SHA-256 over pieces, in hex: uploads are checked byte for byte without holding them.
class Sha256 {
public:
    Sha256() { EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr); }
    void add(const char* data, std::size_t size) { EVP_DigestUpdate(context_.get(), data, size); }
    std::string hex() {
        unsigned char sum[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_DigestFinal_ex(context_.get(), sum, &length);
        std::string text;
        for (unsigned i = 0; i < length; ++i) text += fmt::format("{:02x}", sum[i]);
        return text;
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

class TestOrigin {
public:
    explicit TestOrigin(const OriginCertificates& certificates, const char* address = testing_support::kLanAddress)
        : tls_(asio::ssl::context::tls_server) {
        tls_.use_certificate_chain(asio::buffer(certificates.leaf_pem));
        tls_.use_private_key(asio::buffer(certificates.leaf_key_pem), asio::ssl::context::pem);
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.bind({asio::ip::make_address(address), 0});
        acceptor_.listen();
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TestOrigin() {
        io_.stop();
        thread_.join();
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    int hits(const std::string& path) const {
        std::lock_guard lock(mutex_);
        auto found = hits_.find(path);
        return found == hits_.end() ? 0 : found->second;
    }
    int connections() const { return connections_.load(); }
    // Serves `html` as a UTF-8 page at `path` (the target without its query).
    void set_page(const std::string& path, std::string html) {
        std::lock_guard lock(mutex_);
        pages_[path] = std::move(html);
    }
    // Every target received that starts with `prefix`, each once, in order.
    std::vector<std::string> targets_starting_with(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> targets;
        for (auto at = hits_.lower_bound(prefix); at != hits_.end() && at->first.starts_with(prefix); ++at)
            targets.push_back(at->first);
        return targets;
    }
    int total_hits() const {
        std::lock_guard lock(mutex_);
        int total = 0;
        for (const auto& [path, count] : hits_) total += count;
        return total;
    }

private:
    using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
            ++connections_;
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    http::response<http::string_body> answer(const http::request<http::string_body>& request) {
        const std::string target(request.target());
        {
            std::lock_guard lock(mutex_);
            ++hits_[target];
        }
        http::response<http::string_body> response{http::status::ok, request.version()};
        response.keep_alive(request.keep_alive());
        const std::string encoding = target.starts_with("/page-") ? target.substr(6) : "";
        std::optional<std::string> page;
        {
            std::lock_guard lock(mutex_);
            auto found = pages_.find(target.substr(0, target.find('?')));
            if (found != pages_.end()) page = found->second;
        }
        if (page) {
            response.set(http::field::content_type, "text/html; charset=utf-8");
            response.set(http::field::cache_control, "no-store");
            response.body() = std::move(*page);
        } else if (target.starts_with("/page")) {
            response.set(http::field::content_type, "text/html; charset=utf-8");
            if (!encoding.empty()) response.set(http::field::content_encoding, encoding);
            response.body() = recompress_body(kPage, encoding).value();
        } else if (target == "/large") {
            response.set(http::field::content_type, "application/octet-stream");
            response.body() = std::string(3 * 1024 * 1024, 'z');
        } else {
            response.set(http::field::content_type, "text/plain");
            response.body() = "origin " + target;
        }
        if (request.method() == http::verb::head) {
            response.content_length(response.body().size());
            response.body().clear();
            return response;
        }
        response.prepare_payload();
        return response;
    }

    asio::awaitable<void> echo(beast::websocket::stream<Stream&>& ws) {
        for (;;) {
            beast::flat_buffer message;
            co_await ws.async_read(message, asio::use_awaitable);
            ws.text(ws.got_text());
            co_await ws.async_write(message.data(), asio::use_awaitable);
        }
    }

    // "/bulk-N": N MiB of one repeated block, so the origin's cost is its TLS alone, whatever N.
    asio::awaitable<bool> send_bulk(Stream& stream, const http::request<http::string_body>& request) {
        answer(request);
        const std::size_t mib = std::stoul(std::string(request.target().substr(6)));
        static const std::string block(1024 * 1024, 'b');
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(mib * block.size()) + "\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
        for (std::size_t i = 0; i < mib; ++i) co_await asio::async_write(stream, asio::buffer(block), asio::use_awaitable);
        co_return request.keep_alive();
    }

    // "/upload": the body, of any size and framing, read a chunk at a time and answered with its
    // SHA-256 in hex and its length, so an upload is checked byte for byte in bounded memory.
    asio::awaitable<bool> hash_upload(Stream& stream, beast::flat_buffer& buffer, http::request_parser<http::empty_body>& head) {
        http::request_parser<http::buffer_body> parser{std::move(head)};
        Sha256 digest;
        std::vector<char> chunk(64 * 1024);
        std::uint64_t length = 0;
        while (!parser.is_done()) {
            parser.get().body().data = chunk.data();
            parser.get().body().size = chunk.size();
            auto [error, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (error && error != http::error::need_buffer) co_return false;
            const std::size_t got = chunk.size() - parser.get().body().size;
            digest.add(chunk.data(), got);
            length += got;
        }
        const std::string hex = digest.hex();
        {
            std::lock_guard lock(mutex_);
            ++hits_["/upload"];
        }
        http::response<http::string_body> response{http::status::ok, parser.get().version()};
        response.body() = hex + " " + std::to_string(length);
        response.keep_alive(parser.get().keep_alive());
        response.prepare_payload();
        co_await http::async_write(stream, response, asio::use_awaitable);
        co_return response.keep_alive();
    }

    asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
        try {
            Stream stream(std::move(socket), tls_);
            co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            beast::flat_buffer buffer;
            for (;;) {
                http::request_parser<http::empty_body> head;
                head.body_limit(boost::none);
                co_await http::async_read_header(stream, buffer, head, asio::use_awaitable);
                if (head.get().target() == "/upload") {
                    if (!co_await hash_upload(stream, buffer, head)) co_return;
                    continue;
                }
                http::request_parser<http::string_body> whole{std::move(head)};
                co_await http::async_read(stream, buffer, whole, asio::use_awaitable);
                http::request<http::string_body> request = whole.release();
                if (beast::websocket::is_upgrade(request)) {
                    {
                        std::lock_guard lock(mutex_);
                        ++hits_[std::string(request.target())];
                    }
                    beast::websocket::stream<Stream&> ws(stream);
                    co_await ws.async_accept(request, asio::use_awaitable);
                    co_await echo(ws);
                    co_return;
                }
                if (request.target() == "/eof") {
                    answer(request);
                    static constexpr std::string_view kUntilEof = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil eof";
                    co_await asio::async_write(stream, asio::buffer(kUntilEof), asio::use_awaitable);
                    co_await stream.async_shutdown(asio::use_awaitable);
                    co_return;
                }
                if (request.target().starts_with("/bulk-")) {
                    if (!co_await send_bulk(stream, request)) co_return;
                    continue;
                }
                if (request.target() == "/drop") {
                    answer(request);
                    co_return;  // closed without a word
                }
                auto response = answer(request);
                co_await http::async_write(stream, response, asio::use_awaitable);
                // Says keep-alive, then closes: what an origin's idle timeout looks like to a proxy.
                if (!response.keep_alive() || request.target() == "/then-close") co_return;
            }
        } catch (const std::exception&) {
        }
    }

    asio::io_context io_;
    asio::ssl::context tls_;
    asio::ip::tcp::acceptor acceptor_{io_};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, int> hits_;
    std::map<std::string, std::string> pages_;
    std::atomic<int> connections_{0};
};

}  // namespace pellora::adblock::proxy::testing
