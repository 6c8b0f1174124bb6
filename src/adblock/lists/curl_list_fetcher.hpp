#pragma once

#include "adblock/lists/list_fetcher.hpp"

#include <boost/asio/thread_pool.hpp>

#include <optional>
#include <string>

namespace pellora::adblock::lists {

// A ListFetcher on libcurl: HTTPS only (redirects too), no proxy from the environment, the
// system trust store unless a CA bundle is given. Each transfer runs on a thread of its own so
// that the runtime's workers never wait on the network.
class CurlListFetcher final : public ListFetcher {
public:
    CurlListFetcher(std::chrono::seconds timeout, std::optional<std::string> ca_pem = std::nullopt);
    ~CurlListFetcher() override;

    runtime::Task<Result<FetchResponse>> get(std::string url) override;

    // The factory the service hands to FilterListManager.
    static ListFetcherFactory factory(std::optional<std::string> ca_pem = std::nullopt);

private:
    Result<FetchResponse> perform(const std::string& url) const;

    std::chrono::seconds timeout_;
    std::optional<std::string> ca_pem_;
    boost::asio::thread_pool transfers_{1};
};

}  // namespace pellora::adblock::lists
