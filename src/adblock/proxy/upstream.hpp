#pragma once

#include "adblock/proxy/connection_registry.hpp"
#include "adblock/proxy/proxy_io.hpp"
#include "adblock/proxy/proxy_services.hpp"
#include "adblock/proxy/request_target.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <optional>
#include <string>

namespace pellora::adblock::proxy {

// This machine itself, which the proxy (run by root) never connects to for a client: loopback,
// the unspecified address (which the kernel takes for this host), either also as an IPv4-mapped
// IPv6 address, and the proxy's own listening address. Private LAN addresses are origins like any.
bool is_refused_target(const boost::asio::ip::address& address, const boost::asio::ip::tcp::endpoint& proxy);

inline constexpr std::string_view kRefusedTargetText =
    "Forbidden: the ad blocker's proxy does not connect to this machine's own addresses";

// The origin connection of one client connection; reused while requests go to the same origin.
class Upstream {
public:
    explicit Upstream(LiveConnection& live) : live_(live) {}
    ~Upstream() { reset(); }
    Upstream(const Upstream&) = delete;
    Upstream& operator=(const Upstream&) = delete;

    void reset();
    bool connected_to(const Origin& origin) const { return !key.empty() && key == origin.key(); }
    // False when the origin has closed a kept connection meanwhile (its end of file is waiting).
    bool still_open();

    std::string key;
    std::optional<Stream> plain;
    std::optional<TlsStream> tls;
    boost::beast::flat_buffer buffer;

private:
    LiveConnection& live_;
};

struct UpstreamFailure {
    bool refused = false;  // the target is this machine: 403, not 502
    std::string reason;
};

// Resolves the origin and connects to the first of its addresses that is not refused; the check
// applies to the very addresses connected to, so a name that resolves differently later (DNS
// rebinding) gains nothing.
runtime::Task<std::optional<UpstreamFailure>> connect_upstream(Upstream& up, const Origin& origin,
                                                               const ProxyServices& services, LiveConnection& live);

}  // namespace pellora::adblock::proxy
