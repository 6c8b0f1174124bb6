#pragma once

#include "errors/app_error.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace pellora::adblock::lists {

struct FetchResponse {
    unsigned status = 0;
    std::string content_type;  // the Content-Type header, empty when absent
    std::string body;          // raw bytes
};

// What the downloader needs from an HTTP client: one GET with no headers of its own. A transport
// failure or a timeout is an error; any status is a response. The service backs it with the
// client's HTTPS stack.
class ListFetcher {
public:
    virtual ~ListFetcher() = default;
    virtual runtime::Task<Result<FetchResponse>> get(std::string url) = 0;
};

// Builds a fetcher whose whole request may take at most `timeout`.
using ListFetcherFactory = std::function<Result<std::unique_ptr<ListFetcher>>(std::chrono::seconds timeout)>;

}  // namespace pellora::adblock::lists
