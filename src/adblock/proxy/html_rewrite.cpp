#include "adblock/proxy/html_rewrite.hpp"

#include "adblock/proxy/body_codec.hpp"
#include "adblock/proxy/page_injection.hpp"
#include "logging/log.hpp"

#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <string>

namespace pellora::adblock::proxy {
namespace http = boost::beast::http;

namespace {

const logging::Logger log{"adblock::proxy"};

bool is_visible(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        unsigned code = 0;
        if (byte < 0x80) { ++i; continue; }
        if ((byte & 0xe0) == 0xc0) { length = 2; code = byte & 0x1f; }
        else if ((byte & 0xf0) == 0xe0) { length = 3; code = byte & 0x0f; }
        else if ((byte & 0xf8) == 0xf0) { length = 4; code = byte & 0x07; }
        else return false;
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            code = (code << 6) | (next & 0x3f);
        }
        const unsigned minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
        i += length;
    }
    return true;
}

}  // namespace

std::optional<std::string_view> visible_header(const http::fields& fields, std::string_view name) {
    const auto found = fields.find(name);
    if (found == fields.end()) return std::nullopt;
    const std::string_view value(found->value().data(), found->value().size());
    if (!is_visible(value)) return std::nullopt;
    return value;
}

bool is_rewritable_html(http::verb request_method, unsigned status, const http::fields& fields) {
    if (request_method == http::verb::head || status < 200 || status == 204 || status == 304) return false;
    const auto type = visible_header(fields, "content-type");
    return type && type->find("text/html") != std::string_view::npos;
}

void rewrite_html_response(Response& response, const engine::CosmeticResult& cosmetic, std::string_view page_url) {
    if (response.body().size() > kMaxHtmlBody) {
        log.debug("HTML body too large for cosmetic injection, passing through");
        return;
    }
    const std::string encoding = lower_ascii(visible_header(response, "content-encoding").value_or(""));
    auto decoded = decompress_body(response.body(), encoding, kMaxDecodedHtml);
    if (!decoded) {
        log.warn("Failed to decompress HTML body, passing through", {{"error", decoded.error().message}});
        return;
    }
    if (!is_valid_utf8(*decoded)) {
        log.debug("HTML body is not valid UTF-8, passing through");
        return;
    }
    if (const std::size_t left_out = selectors_past_style_bound(cosmetic); left_out > 0) {
        log.warn("Hiding rules past the style block's size bound left out",
                 {{"url", page_url}, {"left_out", left_out}, {"max_bytes", kMaxStyleBlockBytes}});
    }
    std::string page = inject_cosmetic_filters(*decoded, cosmetic);
    auto encoded = recompress_body(page, encoding);
    if (encoded) {
        response.body() = std::move(*encoded);
    } else {
        log.warn("Failed to recompress HTML body", {{"error", encoded.error().message}});
        response.erase(http::field::content_encoding);
        response.body() = std::move(page);
    }
    response.erase(http::field::content_length);
    response.erase(http::field::transfer_encoding);
    response.set(http::field::content_length, std::to_string(response.body().size()));
    log.debug("Injected cosmetic filters into HTML response",
              {{"url", page_url},
               {"hide_selectors", cosmetic.hide_selectors.size()},
               {"style_rules", cosmetic.style_rules.size()},
               {"has_scriptlet", !cosmetic.injected_script.empty()}});
}

}  // namespace pellora::adblock::proxy
