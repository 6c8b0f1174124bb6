#pragma once

#include "adblock/engine/adblock_engine.hpp"
#include "adblock/proxy/blocked_response.hpp"
#include "adblock/stats/adblock_stats.hpp"
#include "runtime/runtime.hpp"

#include <boost/beast/http/fields.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pellora::adblock::proxy {

// One exchange's view of the filter: a fresh handler per request, so `current_url` carries only
// that exchange's URL from the request to its response.
class AdblockHandler {
public:
    AdblockHandler(std::shared_ptr<engine::AdblockEngine> engine, std::shared_ptr<stats::AdblockStats> stats)
        : engine_(std::move(engine)), stats_(std::move(stats)) {}

    struct Verdict {
        std::string request_type;
        std::optional<Response> blocked;  // the placeholder to answer with instead of forwarding
    };

    // Asks the engine and records the outcome off the request path.
    runtime::Task<Verdict> handle_request(std::string url, const boost::beast::http::fields& headers,
                                          std::string_view path);

    // The hiding rules for this exchange's page; nullopt when there is nothing to inject.
    runtime::Task<std::optional<engine::CosmeticResult>> cosmetic_filters();

    const std::optional<std::string>& current_url() const { return current_url_; }

private:
    std::shared_ptr<engine::AdblockEngine> engine_;
    std::shared_ptr<stats::AdblockStats> stats_;
    std::optional<std::string> current_url_;
};

}  // namespace pellora::adblock::proxy
