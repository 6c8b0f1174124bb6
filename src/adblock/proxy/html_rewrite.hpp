#pragma once

#include "adblock/engine/adblock_engine.hpp"
#include "adblock/proxy/blocked_response.hpp"

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace pellora::adblock::proxy {

// Bodies larger than this as received, or decoding to more than kMaxDecodedHtml, pass unmodified.
inline constexpr std::size_t kMaxHtmlBody = 5'242'880;
inline constexpr std::size_t kMaxDecodedHtml = 4 * kMaxHtmlBody;

// A header value as text, when it holds only visible ASCII characters and tabs.
std::optional<std::string_view> visible_header(const boost::beast::http::fields& fields, std::string_view name);

// A response whose content type names "text/html" and that may carry a page: never the answer to
// a HEAD, nor a 1xx, 204 or 304, which have no body to rewrite.
bool is_rewritable_html(boost::beast::http::verb request_method, unsigned status,
                        const boost::beast::http::fields& fields);

// The page with the cosmetic blocks, re-encoded as received, its framing headers repaired; the
// response as received when the body is too large, undecodable or not UTF-8.
void rewrite_html_response(Response& response, const engine::CosmeticResult& cosmetic, std::string_view page_url);

}  // namespace pellora::adblock::proxy
