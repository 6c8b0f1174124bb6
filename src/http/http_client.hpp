#pragma once

#include "errors/app_error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// An HTTP/1.1 and HTTP/2 client over libcurl. One thread per client drives a curl multi handle (its
// connection pool); coroutines hand it requests and are resumed on their own executor with the
// outcome, so no runtime worker ever blocks on the network.
namespace pellora::http {

using Header = std::pair<std::string, std::string>;

// Bodies past this are refused: answers come from outside (the geolocation service is plain HTTP).
inline constexpr std::size_t default_max_body_bytes = 1024 * 1024;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;  // sent in this order
    std::optional<std::string> body;
    // A longer answer is aborted as it arrives and reported through body_error.
    std::size_t max_body_bytes = default_max_body_bytes;
};

struct HttpResponse {
    int status = 0;
    std::vector<Header> headers;
    std::string body;
    // Set when the status arrived but the body did not (dropped connection, stall, timeout).
    std::optional<std::string> body_error;

    bool is_success() const { return status >= 200 && status <= 299; }
    // The whole body, or the reason it could not be read.
    boost::system::result<std::string, std::string> text() const;
    // The start of the body for messages and log lines (at most message_body_bytes, cut on a
    // character boundary); the empty text when it could not be read.
    std::string text_or_empty() const;
};

inline constexpr std::size_t message_body_bytes = 256;

// The request could not be sent or no status came back.
struct HttpError {
    enum class Kind { Timeout, Connect, Tls, Shutdown, Other };
    Kind kind;
    std::string message;  // names the failure and the URL

    AppError to_app_error() const { return AppError::network(message); }
};

[[noreturn]] void throw_exception_from_error(const HttpError& error, const boost::source_location& loc);

using HttpResult = boost::system::result<HttpResponse, HttpError>;

struct HttpClientOptions {
    // From the start of connecting until the body has been read; none means no limit.
    std::optional<std::chrono::milliseconds> total_timeout;
    // TCP connect and TLS handshake.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // PEM certificates trusted in place of the system store (test CAs); empty uses the system store.
    std::string trusted_ca_pem;
};

// Safe for concurrent use. Destroy it before the executors of requests still in flight: it completes
// each of them with a Shutdown error on its way out.
class HttpClient {
public:
    static boost::system::result<std::shared_ptr<HttpClient>, HttpError> create(HttpClientOptions options);

    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and resumes the caller on its executor with the outcome. A status of any value
    // is an HttpResponse; only a request that got no status back is an HttpError.
    boost::asio::awaitable<HttpResult> send(HttpRequest request);

    const HttpClientOptions& options() const { return options_; }

    // Fails every request in flight with Shutdown and ends the curl thread; later requests fail at
    // once. Call while the callers' executors still run: a completion posted to an executor whose
    // context is gone is a use after free. Idempotent.
    void stop();

private:
    struct Engine;
    explicit HttpClient(HttpClientOptions options, std::unique_ptr<Engine> engine);

    HttpClientOptions options_;
    std::unique_ptr<Engine> engine_;
};

}  // namespace pellora::http
