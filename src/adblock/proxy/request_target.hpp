#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellora::adblock::proxy {

// Where a request goes. Validated so that it can be put into a request line and a Host field as is.
struct Origin {
    bool tls = false;
    std::string host;  // lower case; an IPv6 literal without brackets
    std::uint16_t port = 0;

    bool is_ip() const;
    std::string authority() const;  // host, and the port unless it is the scheme's default
    std::string key() const;        // scheme, host and port: requests with the same key share a connection
};

// "host:port" of a CONNECT request.
std::optional<Origin> parse_connect_target(std::string_view target);

struct RequestTarget {
    Origin origin;
    std::string origin_form;  // path and query, as sent upstream
    std::string url;          // what the filter engine is asked about
};

// The target of a request that is not a CONNECT: absolute form to the proxy itself, origin form
// inside an intercepted tunnel to `tunnel`. Null when the form does not fit where it arrived.
std::optional<RequestTarget> parse_request_target(std::string_view target, const std::optional<Origin>& tunnel);

}  // namespace pellora::adblock::proxy
