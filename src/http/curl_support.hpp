#pragma once
// What the buffered and the streamed client share about driving curl; not part of the HTTP API.
#include "http/http_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <curl/curl.h>

#include <utility>

namespace pellora::http::curl_support {

// curl's global set-up, once per process; false when it failed.
bool init_curl_once();

HttpError::Kind kind_of(CURLcode code);

// The awaiting coroutine's handler, resumed through its own executor, never on the transfer's thread.
template <class Result>
struct Completion {
    virtual ~Completion() = default;
    virtual void complete(Result result) = 0;
};

template <class Result, class Handler>
struct CompletionFor final : Completion<Result> {
    CompletionFor(Handler h, boost::asio::any_io_executor fallback)
        : handler(std::move(h)), executor(boost::asio::get_associated_executor(handler, std::move(fallback))) {}

    void complete(Result result) override {
        boost::asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
        });
    }

    Handler handler;
    boost::asio::any_io_executor executor;
};

}  // namespace pellora::http::curl_support
