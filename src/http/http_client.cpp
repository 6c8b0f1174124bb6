#include "http/http_client.hpp"

#include "http/curl_support.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/throw_exception.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace pellora::http {
namespace asio = boost::asio;

void throw_exception_from_error(const HttpError& error, const boost::source_location& loc) {
    boost::throw_exception(std::runtime_error(error.message), loc);
}

boost::system::result<std::string, std::string> HttpResponse::text() const {
    if (body_error) return boost::system::result<std::string, std::string>(boost::system::in_place_error, *body_error);
    return boost::system::result<std::string, std::string>(boost::system::in_place_value, body);
}

std::string HttpResponse::text_or_empty() const {
    if (body_error || body.size() <= message_body_bytes) return body_error ? std::string{} : body;
    std::size_t end = message_body_bytes;
    // Back off UTF-8 continuation bytes so the excerpt stays valid text.
    while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
    return body.substr(0, end) + "...";
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// One request from hand-over to completion; owned by the engine while curl works on it.
struct Transfer {
    struct EasyDeleter {
        void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
    };
    struct ListDeleter {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };

    std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
    std::unique_ptr<curl_slist, ListDeleter> header_list;
    std::string url;
    std::string request_body;
    HttpResponse response;
    std::size_t max_body_bytes = default_max_body_bytes;
    bool body_too_large = false;
    char error_buffer[CURL_ERROR_SIZE] = {};

    std::unique_ptr<curl_support::Completion<HttpResult>> completion;

    static size_t on_body(char* data, size_t size, size_t count, void* self) {
        auto& transfer = *static_cast<Transfer*>(self);
        const size_t bytes = size * count;
        if (bytes > transfer.max_body_bytes - transfer.response.body.size()) {
            // A short count makes curl abort the transfer with a write error.
            transfer.body_too_large = true;
            return 0;
        }
        transfer.response.body.append(data, bytes);
        return bytes;
    }

    static size_t on_header(char* data, size_t size, size_t count, void* self) {
        auto& response = static_cast<Transfer*>(self)->response;
        std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            response.headers.clear();  // a new (possibly interim) response begins
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                          std::string(trim(line.substr(colon + 1))));
        }
        return size * count;
    }

    std::string detail(CURLcode code) const {
        if (error_buffer[0] != '\0') return error_buffer;
        return curl_easy_strerror(code);
    }

    HttpResult outcome(CURLcode code) {
        long status = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
        if (code == CURLE_OK) {
            response.status = static_cast<int>(status);
            return std::move(response);
        }
        if (status != 0) {
            response.status = static_cast<int>(status);
            if (body_too_large || code == CURLE_FILESIZE_EXCEEDED) {
                response.body.clear();
                response.body_error = fmt::format("error reading response body from url ({}): Response too large "
                                                  "(more than {} bytes)",
                                                  url, max_body_bytes);
                return std::move(response);
            }
            response.body_error = fmt::format("error reading response body from url ({}): {}", url, detail(code));
            return std::move(response);
        }
        return HttpError{curl_support::kind_of(code), fmt::format("error sending request for url ({}): {}", url, detail(code))};
    }

    void complete(HttpResult result) { std::exchange(completion, nullptr)->complete(std::move(result)); }
};

std::optional<HttpError> configure(Transfer& transfer, HttpRequest& request, const HttpClientOptions& options) {
    CURL* easy = transfer.easy.get();
    if (!easy) return HttpError{HttpError::Kind::Other, "error building request: out of memory"};
    transfer.url = std::move(request.url);
    transfer.max_body_bytes = request.max_body_bytes;

    curl_slist* list = nullptr;
    auto append = [&list](const std::string& line) {
        if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
    };
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        has_content_type = has_content_type || iequals(name, "Content-Type");
        // "Name;" is how curl is told to send a header whose value is empty.
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    // curl would otherwise add a form content type of its own and wait for 100-continue on large bodies.
    if (request.body && !has_content_type) append("Content-Type:");
    append("Expect:");
    transfer.header_list.reset(list);

    CURLcode rc = CURLE_OK;
    auto set = [&rc, easy](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_URL, transfer.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // Our own requests never go through a proxy, whatever the environment says (the ad blocker sets one).
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_VERBOSE, 0L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.trusted_ca_pem.empty()) {
        curl_blob blob{const_cast<char*>(options.trusted_ca_pem.data()), options.trusted_ca_pem.size(),
                       CURL_BLOB_COPY};
        set(CURLOPT_CAINFO_BLOB, &blob);
        set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (options.total_timeout) set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
    if (options.connect_timeout) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
    // Refuses at once an answer whose announced length is past the cap; on_body catches the rest.
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.max_body_bytes));
    set(CURLOPT_HTTPHEADER, transfer.header_list.get());
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(CURLOPT_WRITEDATA, &transfer);
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, &transfer);
    set(CURLOPT_ERRORBUFFER, transfer.error_buffer);

    if (request.method == "GET" && !request.body) {
        set(CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (request.method != "POST") {
        set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        transfer.request_body = std::move(*request.body);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.request_body.size()));
        set(CURLOPT_POSTFIELDS, transfer.request_body.data());
    } else if (request.method == "POST") {
        set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
        set(CURLOPT_POSTFIELDS, "");
    }
    if (rc != CURLE_OK) {
        return HttpError{HttpError::Kind::Other,
                         fmt::format("error building request for url ({}): {}", transfer.url, curl_easy_strerror(rc))};
    }
    return std::nullopt;
}

}  // namespace

// The curl thread: owns the multi handle and every transfer in it.
struct HttpClient::Engine {
    CURLM* multi = nullptr;
    std::mutex mutex;
    std::vector<std::unique_ptr<Transfer>> submitted;  // guarded by mutex
    bool stopping = false;                              // guarded by mutex
    std::map<CURL*, std::unique_ptr<Transfer>> active;  // curl thread only
    std::thread thread;
    std::once_flag shut_down_once;

    Engine() : multi(curl_multi_init()) {}

    ~Engine() {
        shut_down();
        if (multi) curl_multi_cleanup(multi);
    }

    void shut_down() {
        std::call_once(shut_down_once, [this] {
            {
                std::lock_guard lock(mutex);
                stopping = true;
            }
            if (multi) curl_multi_wakeup(multi);
            if (thread.joinable()) thread.join();
            for (auto& [easy, transfer] : active) {
                curl_multi_remove_handle(multi, easy);
                fail_shutdown(*transfer);
            }
            active.clear();
            for (auto& transfer : submitted) fail_shutdown(*transfer);
            submitted.clear();
        });
    }

    static void fail_shutdown(Transfer& transfer) {
        transfer.complete(HttpError{HttpError::Kind::Shutdown,
                                    fmt::format("error sending request for url ({}): client shut down", transfer.url)});
    }

    void submit(std::unique_ptr<Transfer> transfer) {
        {
            std::lock_guard lock(mutex);
            if (!stopping) {
                submitted.push_back(std::move(transfer));
                transfer = nullptr;
            }
        }
        if (transfer) {
            fail_shutdown(*transfer);
            return;
        }
        curl_multi_wakeup(multi);
    }

    void adopt_submitted() {
        std::vector<std::unique_ptr<Transfer>> incoming;
        {
            std::lock_guard lock(mutex);
            incoming.swap(submitted);
        }
        for (auto& transfer : incoming) {
            CURL* easy = transfer->easy.get();
            if (CURLMcode rc = curl_multi_add_handle(multi, easy); rc != CURLM_OK) {
                transfer->complete(HttpError{HttpError::Kind::Other,
                                             fmt::format("error sending request for url ({}): {}", transfer->url,
                                                         curl_multi_strerror(rc))});
                continue;
            }
            active.emplace(easy, std::move(transfer));
        }
    }

    void finish_done() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            // The message does not outlive curl_multi_remove_handle: copy what is needed first.
            CURL* easy = message->easy_handle;
            const CURLcode code = message->data.result;
            auto found = active.find(easy);
            if (found == active.end()) continue;
            std::unique_ptr<Transfer> transfer = std::move(found->second);
            active.erase(found);
            curl_multi_remove_handle(multi, easy);
            transfer->complete(transfer->outcome(code));
        }
    }

    void run() {
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
            }
            adopt_submitted();
            int running = 0;
            curl_multi_perform(multi, &running);
            finish_done();
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
};

HttpClient::HttpClient(HttpClientOptions options, std::unique_ptr<Engine> engine)
    : options_(std::move(options)), engine_(std::move(engine)) {}

HttpClient::~HttpClient() = default;

void HttpClient::stop() { engine_->shut_down(); }

boost::system::result<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(HttpClientOptions options) {
    auto failed = [](std::string why) { return HttpError{HttpError::Kind::Other, "error building HTTP client: " + why}; };
    if (!curl_support::init_curl_once()) return failed("curl could not be initialised");
    auto engine = std::make_unique<Engine>();
    if (!engine->multi) return failed("curl multi handle could not be created");
    try {
        Engine* raw = engine.get();
        engine->thread = std::thread([raw] { raw->run(); });
    } catch (const std::system_error& e) {
        return failed(e.what());
    }
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(options), std::move(engine)));
}

asio::awaitable<HttpResult> HttpClient::send(HttpRequest request) {
    auto transfer = std::make_unique<Transfer>();
    if (auto error = configure(*transfer, request, options_)) co_return *error;
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResult)>(
        [this, &transfer, &executor](auto handler) {
            transfer->completion =
                std::make_unique<curl_support::CompletionFor<HttpResult, decltype(handler)>>(std::move(handler), std::move(executor));
            engine_->submit(std::move(transfer));
        },
        asio::use_awaitable);
}

}  // namespace pellora::http
