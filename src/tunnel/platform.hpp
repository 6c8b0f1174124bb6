#pragma once

#include "errors/app_error.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Routes and DNS of the machine while a tunnel is up, through `ip`, `resolvectl` and `systemctl`.
namespace pellora::tunnel {

// Where `set_routes` sends the relay's own datagrams so they never loop back into pellora0.
struct DefaultRoute {
    std::optional<std::string> gateway;  // "default via GW ..."
    std::optional<std::string> device;   // "default dev IF ..." (point-to-point links)
};

// The first default route of `ip route show default`.
DefaultRoute parse_default_route(std::string_view ip_route_output);

// The entries that are IPv4 or IPv6 addresses, in order; the others are dropped with a warning.
std::vector<std::string> usable_dns_servers(const std::vector<std::string>& servers);

// "nameserver A\nnameserver B", no final line break.
std::string resolv_conf_content(const std::vector<std::string>& servers);

class NetworkConfigurator {
public:
    struct Paths {
        std::filesystem::path resolv_conf = "/etc/resolv.conf";
        // A root-owned copy of resolv.conf taken before the fallback overwrites it.
        std::filesystem::path resolv_conf_backup = "/var/lib/pellora/resolv.conf.saved";
    };

    NetworkConfigurator() = default;
    explicit NetworkConfigurator(Paths paths) : paths_(std::move(paths)) {}

    runtime::Task<Result<void>> set_routes(boost::asio::ip::address_v4 server_ip) const;
    runtime::Task<void> restore_routes(boost::asio::ip::address_v4 server_ip) const;
    runtime::Task<Result<void>> set_dns(std::vector<std::string> servers) const;
    runtime::Task<void> restore_dns() const;

    // Puts back a resolv.conf that a crash left overwritten; plain blocking file calls.
    void restore_leftover_resolv_conf() const;

private:
    Result<void> write_resolv_conf_fallback(const std::vector<std::string>& servers) const;

    Paths paths_;
};

}  // namespace pellora::tunnel
