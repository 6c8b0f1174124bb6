#pragma once

#include "errors/app_error.hpp"
#include "runtime/runtime.hpp"
#include "tunnel/system_journal.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::runtime {
struct ProgramSpec;
}

// Routes and DNS of the machine while a tunnel is up, through `ip`, `resolvectl` and `systemctl`.
namespace pellora::tunnel {

// Where `set_routes` sends the relay's own datagrams so they never loop back into pellora0.
struct DefaultRoute {
    std::optional<std::string> gateway;  // "default via GW ..."
    std::optional<std::string> device;   // "default dev IF ..." (point-to-point links)
};

// The first default route of `ip route show default`.
DefaultRoute parse_default_route(std::string_view ip_route_output);

// The device of the first line of `ip route get ADDRESS`.
std::optional<std::string> route_device(std::string_view ip_route_get_output);

// The entries the tunnel can carry (IPv4 addresses), in order; the others are dropped with a warning.
std::vector<std::string> usable_dns_servers(const std::vector<std::string>& servers);

// "nameserver A\nnameserver B", no final line break.
std::string resolv_conf_content(const std::vector<std::string>& servers);

class NetworkConfigurator {
public:
    struct Paths {
        std::filesystem::path resolv_conf = "/etc/resolv.conf";
        std::filesystem::path journal = "/var/lib/pellora/system-changes.json";
    };

    NetworkConfigurator() = default;
    explicit NetworkConfigurator(Paths paths, std::chrono::milliseconds command_timeout = std::chrono::seconds(10))
        : paths_(std::move(paths)), journal_(paths_.journal), command_timeout_(command_timeout) {}

    // Fails unless the kernel then sends both IPv4 halves into pellora0 and, on a host with IPv6
    // routes, IPv6 is blocked; the caller undoes with restore_routes.
    runtime::Task<Result<void>> set_routes(boost::asio::ip::address_v4 server_ip) const;
    runtime::Task<void> restore_routes(boost::asio::ip::address_v4 server_ip) const;
    runtime::Task<Result<void>> set_dns(std::vector<std::string> servers) const;
    runtime::Task<void> restore_dns() const;

    // Undoes whatever the journal says an earlier run left behind and empties it; returns the
    // backend session ids it named, for the caller to end.
    runtime::Task<std::vector<std::string>> undo_leftovers() const;

    const SystemJournal& journal() const { return journal_; }

private:
    runtime::ProgramSpec program(std::string name, std::vector<std::string> arguments) const;
    runtime::Task<Result<void>> verify_ipv4_halves() const;
    runtime::Task<Result<void>> block_ipv6() const;
    runtime::Task<bool> point_resolved_at_tunnel(const std::vector<std::string>& servers) const;
    Result<void> write_resolv_conf_fallback(const std::vector<std::string>& servers) const;
    void restore_resolv_conf() const;

    Paths paths_;
    SystemJournal journal_{paths_.journal};
    std::chrono::milliseconds command_timeout_ = std::chrono::seconds(10);
};

}  // namespace pellora::tunnel
