#include "adblock/proxy/request_target.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>

namespace pellora::adblock::proxy {

namespace {

constexpr std::size_t kMaxHostLength = 253;

bool valid_dns_name(std::string_view host) {
    return !host.empty() && host.size() <= kMaxHostLength && std::all_of(host.begin(), host.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
           });
}

std::optional<Origin> make_origin(bool tls, std::string_view host, std::string_view port, std::uint16_t default_port) {
    Origin origin{tls, std::string(host), default_port};
    for (char& c : origin.host) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (origin.host.size() > 2 && origin.host.front() == '[' && origin.host.back() == ']')
        origin.host = origin.host.substr(1, origin.host.size() - 2);
    if (!port.empty()) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
        origin.port = static_cast<std::uint16_t>(value);
    }
    // A zone id names one of the client's own interfaces, never an origin, and the address parser
    // takes any text after the '%'.
    if (origin.host.find('%') != std::string::npos) return std::nullopt;
    if (!origin.is_ip() && !valid_dns_name(origin.host)) return std::nullopt;
    return origin;
}

std::optional<RequestTarget> parse_absolute_target(std::string_view target) {
    auto url = boost::urls::parse_absolute_uri(target);
    if (!url) return std::nullopt;
    const bool tls = url->scheme_id() == boost::urls::scheme::https;
    if (!tls && url->scheme_id() != boost::urls::scheme::http) return std::nullopt;
    // The URL library takes "http://host:x/p" as host, an empty port and the path "x/p", which
    // would go upstream as a request line no server reads.
    if (!url->encoded_path().empty() && !url->encoded_path().starts_with("/")) return std::nullopt;
    auto origin = make_origin(tls, url->encoded_host(), url->port(), tls ? 443 : 80);
    if (!origin) return std::nullopt;
    std::string origin_form = url->encoded_path().empty() ? "/" : std::string(url->encoded_path());
    if (url->has_query()) origin_form += "?" + std::string(url->encoded_query());
    return RequestTarget{std::move(*origin), std::move(origin_form), std::string(target)};
}

}  // namespace

bool Origin::is_ip() const {
    boost::system::error_code error;
    boost::asio::ip::make_address(host, error);
    return !error;
}

std::string Origin::authority() const {
    const std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return (port == (tls ? 443 : 80)) ? name : name + ":" + std::to_string(port);
}

std::string Origin::key() const { return (tls ? "https://" : "http://") + host + ":" + std::to_string(port); }

std::optional<Origin> parse_connect_target(std::string_view target) {
    const std::size_t colon = target.rfind(':');
    if (colon == std::string_view::npos || (target.find(']') != std::string_view::npos && colon < target.find(']')))
        return std::nullopt;
    return make_origin(true, target.substr(0, colon), target.substr(colon + 1), 443);
}

std::optional<RequestTarget> parse_request_target(std::string_view target, const std::optional<Origin>& tunnel) {
    if (!tunnel) return parse_absolute_target(target);
    if (!target.starts_with("/")) return std::nullopt;
    return RequestTarget{*tunnel, std::string(target), "https://" + tunnel->authority() + std::string(target)};
}

}  // namespace pellora::adblock::proxy
