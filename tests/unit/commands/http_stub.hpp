#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellora::commands::testing {

// A plain-HTTP server on loopback that gives every request the same answer and remembers the targets.
class HttpStub {
public:
    HttpStub(unsigned status, std::string body) : status_(status), body_(std::move(body)) {
        acceptor_.open(boost::asio::ip::tcp::v4());
        acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        boost::asio::co_spawn(context_, serve(), boost::asio::detached);
        thread_ = std::thread([this] { context_.run(); });
    }
    ~HttpStub() {
        context_.stop();
        thread_.join();
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    std::vector<std::string> targets() const {
        std::lock_guard lock(mutex_);
        return targets_;
    }

private:
    boost::asio::awaitable<void> serve() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
            boost::beast::flat_buffer buffer;
            boost::beast::http::request<boost::beast::http::string_body> request;
            boost::system::error_code error;
            co_await boost::beast::http::async_read(socket, buffer, request,
                                                    boost::asio::redirect_error(boost::asio::use_awaitable, error));
            if (error) continue;
            {
                std::lock_guard lock(mutex_);
                targets_.emplace_back(request.target());
            }
            boost::beast::http::response<boost::beast::http::string_body> response(
                static_cast<boost::beast::http::status>(status_), 11, body_);
            response.set(boost::beast::http::field::content_type, "application/json");
            response.keep_alive(false);
            response.prepare_payload();
            co_await boost::beast::http::async_write(socket, response,
                                                     boost::asio::redirect_error(boost::asio::use_awaitable, error));
        }
    }

    unsigned status_;
    std::string body_;
    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_{context_};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
};

}  // namespace pellora::commands::testing
