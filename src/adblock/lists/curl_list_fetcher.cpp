#include "adblock/lists/curl_list_fetcher.hpp"

#include "adblock/engine/filter_engine.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>

#include <memory>

namespace pellora::adblock::lists {

namespace {

struct BoundedBody {
    std::string& bytes;
    bool too_large = false;
};

// Stops the transfer at the bound: a publisher (or whoever answers for it) could send without end.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
    auto& body = *static_cast<BoundedBody*>(target);
    if (body.bytes.size() + size * count > engine::kMaxFilterListBytes) {
        body.too_large = true;
        return 0;
    }
    body.bytes.append(data, size * count);
    return size * count;
}

std::string too_large_text() { return "list larger than " + std::to_string(engine::kMaxFilterListBytes) + " bytes"; }

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

}  // namespace

CurlListFetcher::CurlListFetcher(std::chrono::seconds timeout, std::optional<std::string> ca_pem)
    : timeout_(timeout), ca_pem_(std::move(ca_pem)) {}

CurlListFetcher::~CurlListFetcher() { transfers_.join(); }

ListFetcherFactory CurlListFetcher::factory(std::optional<std::string> ca_pem) {
    return [ca_pem](std::chrono::seconds timeout) -> Result<std::unique_ptr<ListFetcher>> {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return AppError::other("curl initialisation failed");
        return std::unique_ptr<ListFetcher>(std::make_unique<CurlListFetcher>(timeout, ca_pem));
    };
}

runtime::Task<Result<FetchResponse>> CurlListFetcher::get(std::string url) {
    const auto caller = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(transfers_, boost::asio::use_awaitable);
    Result<FetchResponse> result = perform(url);
    co_await boost::asio::post(caller, boost::asio::use_awaitable);
    co_return result;
}

Result<FetchResponse> CurlListFetcher::perform(const std::string& url) const {
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) return AppError::other("curl_easy_init failed");
    FetchResponse response;
    CURL* curl = handle.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // The system proxy may point at our own intercepting proxy; lists go straight to their publisher.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout_.count()));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_blob ca{};
    if (ca_pem_) {
        ca.data = const_cast<char*>(ca_pem_->data());
        ca.len = ca_pem_->size();
        ca.flags = CURL_BLOB_NOCOPY;
        curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
    }
    BoundedBody body{response.body};
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(engine::kMaxFilterListBytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode code = curl_easy_perform(curl);
    if (body.too_large || code == CURLE_FILESIZE_EXCEEDED) return AppError::other(too_large_text());
    if (code != CURLE_OK) return AppError::other(curl_easy_strerror(code));
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<unsigned>(status);
    char* content_type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
    if (content_type != nullptr) response.content_type = content_type;
    return response;
}

}  // namespace pellora::adblock::lists
