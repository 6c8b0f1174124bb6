#include "adblock/proxy/adblock_handler.hpp"

#include "adblock/proxy/html_rewrite.hpp"
#include "adblock/proxy/request_type.hpp"
#include "logging/log.hpp"

#include <boost/asio/this_coro.hpp>

namespace pellora::adblock::proxy {
namespace {

const logging::Logger log{"adblock::proxy"};

}  // namespace

runtime::Task<AdblockHandler::Verdict> AdblockHandler::handle_request(std::string url,
                                                                      const boost::beast::http::fields& headers,
                                                                      std::string_view path) {
    current_url_ = url;
    std::string source_url(visible_header(headers, "referer").value_or(""));
    Verdict verdict{infer_request_type(headers, path), std::nullopt};
    const engine::NetworkDecision decision = co_await engine_->check_network_request(url, source_url, verdict.request_type);
    const auto executor = co_await boost::asio::this_coro::executor;
    if (decision.blocked) {
        runtime::spawn_detached(executor,
                                stats_->record_blocked(url, std::move(source_url), verdict.request_type, decision.filter),
                                "adblock stats");
        log.debug("Request blocked by adblock engine", {{"url", url}});
        verdict.blocked = build_blocked_response(verdict.request_type);
    } else {
        runtime::spawn_detached(executor, stats_->record_allowed(std::move(url), std::move(source_url), verdict.request_type),
                                "adblock stats");
    }
    co_return verdict;
}

runtime::Task<std::optional<engine::CosmeticResult>> AdblockHandler::cosmetic_filters() {
    engine::CosmeticResult cosmetic = co_await engine_->get_cosmetic_filters(current_url_.value_or(""));
    if (cosmetic.hide_selectors.empty() && cosmetic.injected_script.empty()) co_return std::nullopt;
    co_return cosmetic;
}

}  // namespace pellora::adblock::proxy
