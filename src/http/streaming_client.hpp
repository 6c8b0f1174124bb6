#pragma once

#include "http/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

// GET requests whose body is handed over chunk by chunk as it arrives, for bodies too large to keep
// (installers). HTTPS only, redirects included. Each transfer runs on a thread of its own; the
// awaiting coroutine is resumed on its own executor.
namespace pellora::http {

struct StreamingOptions {
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    // A transfer that moves no byte for this long fails; a whole-second value, at least one second.
    std::chrono::seconds stall_timeout{30};
    long max_redirects = 5;
    // PEM certificates trusted in place of the system store (test CAs); empty uses the system store.
    std::string trusted_ca_pem;
};

// The final response, after any redirects.
struct ResponseHead {
    int status = 0;
    std::optional<std::uint64_t> content_length;

    bool is_success() const { return status >= 200 && status <= 299; }
};

// Called on the transfer's thread, never concurrently. Returning false aborts the transfer.
class BodySink {
public:
    virtual ~BodySink() = default;
    // Once, before the first chunk (or at the end of an empty body).
    virtual bool begin(const ResponseHead& head) = 0;
    virtual bool chunk(std::string_view data) = 0;
};

struct StreamedResponse {
    ResponseHead head;
    // Set when the body was cut short: a dropped connection, a stall, or the sink's refusal.
    std::optional<std::string> body_error;
    bool stopped_by_sink = false;
};

using StreamedResult = boost::system::result<StreamedResponse, HttpError>;

// Destroy it before the executors of transfers still running: it aborts them and completes each
// with a Shutdown error on its way out.
class StreamingClient {
public:
    explicit StreamingClient(StreamingOptions options);
    ~StreamingClient();
    StreamingClient(const StreamingClient&) = delete;
    StreamingClient& operator=(const StreamingClient&) = delete;

    // Aborts every transfer and waits until each has completed its caller with a Shutdown error and
    // its thread has ended; later requests fail the same way. Call it while the callers' executors
    // still run.
    void stop();

    // Only an https URL is fetched; a redirect elsewhere than https fails the request. A non-zero
    // `time_limit` bounds the whole transfer, name lookup included.
    boost::asio::awaitable<StreamedResult> get(std::string url, std::shared_ptr<BodySink> sink,
                                               std::chrono::milliseconds time_limit = {});

    const StreamingOptions& options() const { return options_; }

private:
    struct Transfer;
    // A transfer's thread, joined once it has finished: a thread still exiting while the process
    // does would meet OpenSSL's exit-time cleanup.
    struct Worker {
        std::thread thread;
        bool finished = false;
    };
    using Workers = std::list<Worker>;

    void run(Workers::iterator worker, std::shared_ptr<Transfer> transfer);
    void join_finished();

    StreamingOptions options_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    Workers workers_;  // guarded by mutex_
};

}  // namespace pellora::http
