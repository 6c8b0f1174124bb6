#include "http/streaming_client.hpp"

#include "http/curl_support.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include <thread>

namespace pellora::http {
namespace asio = boost::asio;

namespace {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

}  // namespace

struct StreamingClient::Transfer {
    std::string url;
    std::shared_ptr<BodySink> sink;
    const StreamingOptions* options = nullptr;
    std::chrono::milliseconds time_limit{0};
    const std::atomic<bool>* stopping = nullptr;
    std::unique_ptr<curl_support::Completion<StreamedResult>> completion;

    std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
    char error_buffer[CURL_ERROR_SIZE] = {};
    ResponseHead head;
    bool begun = false;
    bool refused = false;

    bool begin_once() {
        if (begun) return !refused;
        begun = true;
        long status = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
        head.status = static_cast<int>(status);
        curl_off_t length = -1;
        if (curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
            head.content_length = static_cast<std::uint64_t>(length);
        }
        refused = !sink_accepts([&] { return sink->begin(head); });
        return !refused;
    }

    // No exception may cross curl's C frames: one from the sink refuses the body.
    template <class Call>
    static bool sink_accepts(Call call) {
        try {
            return call();
        } catch (...) {
            return false;
        }
    }

    static size_t on_body(char* data, size_t size, size_t count, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        const size_t length = size * count;
        if (!transfer->begin_once()) return 0;
        if (!sink_accepts([&] { return transfer->sink->chunk(std::string_view(data, length)); })) {
            transfer->refused = true;
            return 0;
        }
        return length;
    }

    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Transfer*>(self)->stopping->load() ? 1 : 0;
    }

    std::string detail(CURLcode code) const {
        if (error_buffer[0] != '\0') return error_buffer;
        return curl_easy_strerror(code);
    }

    std::optional<HttpError> configure() {
        CURL* handle = easy.get();
        if (!handle) return HttpError{HttpError::Kind::Other, "error building request: out of memory"};
        CURLcode rc = CURLE_OK;
        auto set = [&rc, handle](CURLoption option, auto value) {
            if (rc == CURLE_OK) rc = curl_easy_setopt(handle, option, value);
        };
        set(CURLOPT_URL, url.c_str());
        set(CURLOPT_PROTOCOLS_STR, "https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, options->max_redirects);
        // Our own requests never go through a proxy, whatever the environment says (the ad blocker sets one).
        set(CURLOPT_PROXY, "");
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_HTTPGET, 1L);
        set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options->trusted_ca_pem.empty()) {
            curl_blob blob{const_cast<char*>(options->trusted_ca_pem.data()), options->trusted_ca_pem.size(),
                           CURL_BLOB_COPY};
            set(CURLOPT_CAINFO_BLOB, &blob);
            set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
            set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        }
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options->connect_timeout.count()));
        if (time_limit.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit.count()));
        // Otherwise a timed-out transfer waits for its name lookup, which a silent name server
        // stretches to minutes; the lookup's thread is left to end on its own.
        set(CURLOPT_QUICK_EXIT, 1L);
        // Less than one byte a second over the stall time: the server has gone silent.
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(1, options->stall_timeout.count())));
        set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        set(CURLOPT_WRITEDATA, this);
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
        set(CURLOPT_XFERINFODATA, this);
        set(CURLOPT_ERRORBUFFER, error_buffer);
        if (rc != CURLE_OK) {
            return HttpError{HttpError::Kind::Other,
                             fmt::format("error building request for url ({}): {}", url, curl_easy_strerror(rc))};
        }
        return std::nullopt;
    }

    StreamedResult perform() {
        if (auto error = configure()) return *error;
        const CURLcode code = curl_easy_perform(easy.get());
        if (code == CURLE_ABORTED_BY_CALLBACK) {
            return HttpError{HttpError::Kind::Shutdown,
                             fmt::format("error sending request for url ({}): client shut down", url)};
        }
        long status = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
        // No final answer: nothing came back, or a redirect could not be followed.
        if (code != CURLE_OK && !begun && (status == 0 || status / 100 == 3)) {
            return HttpError{curl_support::kind_of(code), fmt::format("error sending request for url ({}): {}", url, detail(code))};
        }
        begin_once();
        StreamedResponse response;
        response.head = head;
        response.stopped_by_sink = refused;
        if (refused) {
            response.body_error = "stopped by the receiver";
        } else if (code != CURLE_OK) {
            response.body_error = fmt::format("error decoding response body from url ({}): {}", url, detail(code));
        }
        return response;
    }
};

StreamingClient::StreamingClient(StreamingOptions options) : options_(std::move(options)) {}

StreamingClient::~StreamingClient() { stop(); }

void StreamingClient::stop() {
    stopping_ = true;
    Workers ending;
    {
        std::lock_guard lock(mutex_);
        ending.swap(workers_);  // the iterators the threads hold stay valid in `ending`
    }
    for (auto& worker : ending) worker.thread.join();
}

void StreamingClient::run(Workers::iterator worker, std::shared_ptr<Transfer> transfer) {
    std::exchange(transfer->completion, nullptr)->complete(transfer->perform());
    transfer.reset();
    std::lock_guard lock(mutex_);
    worker->finished = true;
}

void StreamingClient::join_finished() {
    Workers finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            auto next = std::next(it);
            if (it->finished) finished.splice(finished.end(), workers_, it);
            it = next;
        }
    }
    for (auto& worker : finished) worker.thread.join();
}

asio::awaitable<StreamedResult> StreamingClient::get(std::string url, std::shared_ptr<BodySink> sink,
                                                     std::chrono::milliseconds time_limit) {
    if (!curl_support::init_curl_once()) {
        co_return HttpError{HttpError::Kind::Other, "error building HTTP client: curl could not be initialised"};
    }
    join_finished();
    auto transfer = std::make_shared<Transfer>();
    transfer->url = std::move(url);
    transfer->sink = std::move(sink);
    transfer->options = &options_;
    transfer->time_limit = time_limit;
    transfer->stopping = &stopping_;
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    // Captures by reference only: g++ 12 destroys a temporary in a co_await argument twice.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(StreamedResult)>(
        [this, &transfer, &executor](auto handler) {
            transfer->completion =
                std::make_unique<curl_support::CompletionFor<StreamedResult, decltype(handler)>>(std::move(handler), std::move(executor));
            std::unique_lock lock(mutex_);
            if (stopping_) {
                lock.unlock();
                transfer->completion->complete(HttpError{
                    HttpError::Kind::Shutdown,
                    fmt::format("error sending request for url ({}): client shut down", transfer->url)});
                return;
            }
            const auto worker = workers_.emplace(workers_.end());
            try {
                // Started under the lock: the thread marks its entry finished only after this assignment.
                worker->thread = std::thread([this, worker, running = transfer]() mutable { run(worker, std::move(running)); });
            } catch (const std::system_error& e) {
                workers_.erase(worker);
                lock.unlock();
                transfer->completion->complete(
                    HttpError{HttpError::Kind::Other, fmt::format("error starting transfer: {}", e.what())});
            }
        },
        asio::use_awaitable);
}

}  // namespace pellora::http
