// Arbitrary bytes as a client's request head, read as the proxy reads it: whatever target is
// accepted names an origin that can go into a request line and a Host field unchanged, and says
// the same again when it is written out and read back.
#include "adblock/proxy/request_target.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace pellora::adblock::proxy;
namespace http = boost::beast::http;

namespace {

bool request_line_safe(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
    }
    return true;
}

void check_origin(const Origin& origin) {
    if (origin.port == 0 || origin.host.empty() || !request_line_safe(origin.host)) std::abort();
    for (const char c : origin.host) {
        if ((c >= 'A' && c <= 'Z') || c == '/' || c == '@' || c == '?' || c == '#' || c == '[' || c == ']') std::abort();
    }
    if (!request_line_safe(origin.authority())) std::abort();
}

void check_same(const Origin& a, const Origin& b) {
    if (a.tls != b.tls || a.host != b.host || a.port != b.port || a.key() != b.key()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(64 * 1024);
    parser.eager(false);
    boost::system::error_code error;
    parser.put(boost::asio::buffer(data, size), error);
    if (error || !parser.is_header_done()) return 0;
    const std::string_view target = parser.get().target();

    if (parser.get().method() == http::verb::connect) {
        const auto origin = parse_connect_target(target);
        if (!origin) return 0;
        check_origin(*origin);
        // The tunnel's origin is asked for again as a CONNECT with its port spelt out.
        const std::string host = origin->host.find(':') != std::string::npos ? "[" + origin->host + "]" : origin->host;
        const auto again = parse_connect_target(host + ":" + std::to_string(origin->port));
        if (!again) std::abort();
        check_same(*origin, *again);
        // Inside the tunnel only the origin form is taken, and it stays the tunnel's origin.
        const auto inner = parse_request_target("/x?y", origin);
        if (!inner || inner->origin_form != "/x?y" || inner->url != "https://" + origin->authority() + "/x?y")
            std::abort();
        if (parse_request_target(target, origin).has_value() != target.starts_with("/")) std::abort();
        return 0;
    }

    const auto parsed = parse_request_target(target, std::nullopt);
    if (!parsed) return 0;
    check_origin(parsed->origin);
    if (!parsed->origin_form.starts_with("/") || !request_line_safe(parsed->origin_form)) std::abort();
    if (parsed->url != target) std::abort();
    // What goes upstream, read back as a proxy request, names the same origin and origin form.
    const std::string rebuilt =
        (parsed->origin.tls ? "https://" : "http://") + parsed->origin.authority() + parsed->origin_form;
    const auto again = parse_request_target(rebuilt, std::nullopt);
    if (!again || again->origin_form != parsed->origin_form) std::abort();
    check_same(parsed->origin, again->origin);
    return 0;
}
