#include "tunnel/platform.hpp"
#include "tunnel/tun_device.hpp"

#include "logging/log.hpp"
#include "runtime/child_process.hpp"

#include <boost/asio/ip/address.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace pellora::tunnel {
namespace {

const logging::Logger log{"tunnel"};

// One address in each IPv4 half, outside the ranges a LAN usually holds, for asking the kernel
// where that half really goes.
struct Half {
    const char* route;
    const char* probe;
};
constexpr Half ipv4_halves[] = {{"0.0.0.0/1", "64.0.0.1"}, {"128.0.0.0/1", "192.0.0.1"}};
constexpr const char* ipv6_halves[] = {"::/1", "8000::/1"};

// A resolv.conf is a few lines; a bigger one is not saved, so it is never clobbered either.
constexpr std::size_t max_resolv_conf_bytes = 64 * 1024;

// Specs are built in statements of their own: g++ 12 cannot keep a braced list's temporary array
// alive across a co_await in the same full expression.
runtime::Task<runtime::ProgramResult> run(runtime::ProgramSpec spec) {
    co_return co_await runtime::run_program(std::move(spec));
}

// "" when the program ran and exited 0, else why not.
std::string failure_of(const runtime::ProgramResult& outcome, std::string_view what) {
    if (!outcome) return outcome.error().message();
    if (outcome->timed_out) return std::string(what) + " timed out";
    if (!outcome->succeeded()) {
        const std::string error = outcome->standard_error.substr(0, outcome->standard_error.find('\n'));
        return std::string(what) + " failed" + (error.empty() ? "" : ": " + error);
    }
    return {};
}

std::vector<std::string> split_whitespace(std::string_view text) {
    std::vector<std::string> pieces;
    std::istringstream in{std::string(text)};
    for (std::string piece; in >> piece;) pieces.push_back(piece);
    return pieces;
}

std::string first_line(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

std::string errno_text() { return std::strerror(errno); }

// Written in place: rename(2) onto a bind-mounted resolv.conf fails with EBUSY.
Result<void> write_in_place(const std::filesystem::path& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return AppError::other(errno_text());
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n <= 0) {
            const std::string reason = errno_text();
            ::close(fd);
            return AppError::other(reason);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return AppError::other(errno_text());
    return {};
}

struct FileContent {
    bool exists = false;
    bool too_large = false;
    std::string text;
};

FileContent read_bounded(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    FileContent content{true, false, std::string(max_resolv_conf_bytes + 1, '\0')};
    in.read(content.text.data(), static_cast<std::streamsize>(content.text.size()));
    content.text.resize(static_cast<std::size_t>(in.gcount()));
    content.too_large = content.text.size() > max_resolv_conf_bytes;
    return content;
}

std::string comma_joined(const std::vector<std::string>& items) {
    std::string joined;
    for (const auto& item : items) {
        if (!joined.empty()) joined += ',';
        joined += item;
    }
    return joined;
}

}  // namespace

DefaultRoute parse_default_route(std::string_view output) {
    const auto pieces = split_whitespace(first_line(output));
    DefaultRoute route;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        if (pieces[i] == "via" && !route.gateway) route.gateway = pieces[i + 1];
        if (pieces[i] == "dev" && !route.device) route.device = pieces[i + 1];
    }
    return route;
}

std::optional<std::string> route_device(std::string_view output) {
    const auto pieces = split_whitespace(first_line(output));
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        if (pieces[i] == "dev") return pieces[i + 1];
    }
    return std::nullopt;
}

std::vector<std::string> usable_dns_servers(const std::vector<std::string>& servers) {
    std::vector<std::string> usable;
    for (const auto& server : servers) {
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address(server, ec);
        if (ec) {
            log.warn("Ignoring invalid DNS server", {{"dns", server}});
        } else if (!address.is_v4()) {
            // Only IPv4 enters pellora0, and IPv6 is blocked while connected.
            log.warn("Ignoring DNS server the tunnel cannot carry", {{"dns", server}});
        } else {
            usable.push_back(address.to_string());
        }
    }
    return usable;
}

std::string resolv_conf_content(const std::vector<std::string>& servers) {
    std::string content;
    for (const auto& server : servers) {
        if (!content.empty()) content += '\n';
        content += "nameserver " + server;
    }
    return content;
}

runtime::ProgramSpec NetworkConfigurator::program(std::string name, std::vector<std::string> arguments) const {
    runtime::ProgramSpec spec;
    spec.program = std::move(name);
    spec.arguments = std::move(arguments);
    spec.timeout = command_timeout_;  // a hung ip or resolvectl must not freeze connect behind the lock
    return spec;
}

runtime::Task<Result<void>> NetworkConfigurator::set_routes(boost::asio::ip::address_v4 server_ip) const {
    auto show_default = program("ip", {"route", "show", "default"});
    const auto shown = co_await run(std::move(show_default));
    if (auto failed = failure_of(shown, "ip route show default"); !failed.empty()) co_return AppError::other(failed);

    const std::string relay = server_ip.to_string() + "/32";
    const DefaultRoute route = parse_default_route(shown->standard_output);
    std::vector<runtime::ProgramSpec> steps;
    if (route.gateway) {
        log.info("Original default gateway detected", {{"gateway", *route.gateway}});
        steps.push_back(program("ip", {"route", "add", relay, "via", *route.gateway}));
    } else if (route.device && *route.device != tun_interface_name) {
        log.info("Original default gateway detected", {{"device", *route.device}});
        steps.push_back(program("ip", {"route", "add", relay, "dev", *route.device}));
    }
    if (!steps.empty()) {
        if (auto noted = journal_.record({ChangeKind::RelayRoute, relay, std::nullopt, {}}); !noted) co_return noted.error();
    }
    for (const auto& half : ipv4_halves) steps.push_back(program("ip", {"route", "add", half.route, "dev", tun_interface_name}));
    // A failing add is judged by where the kernel then sends each half, not by its own exit status.
    for (auto& step : steps) co_await run(std::move(step));
    if (auto verified = co_await verify_ipv4_halves(); !verified) co_return verified.error();
    if (auto blocked = co_await block_ipv6(); !blocked) co_return blocked.error();
    log.info("VPN routes configured", {{"server_ip", server_ip.to_string()}});
    co_return Result<void>{};
}

runtime::Task<Result<void>> NetworkConfigurator::verify_ipv4_halves() const {
    for (const auto& half : ipv4_halves) {
        auto get = program("ip", {"-4", "route", "get", half.probe});
        const auto answer = co_await run(std::move(get));
        if (auto failed = failure_of(answer, "ip route get"); !failed.empty()) co_return AppError::other(failed);
        const auto device = route_device(answer->standard_output);
        if (device != tun_interface_name) {
            co_return AppError::other(std::string(half.route) + " goes through " + device.value_or("no device") +
                                      ", not " + tun_interface_name);
        }
    }
    co_return Result<void>{};
}

// Applications see IPv6 as unreachable at once and fall back to IPv4, which the tunnel carries.
runtime::Task<Result<void>> NetworkConfigurator::block_ipv6() const {
    auto show = program("ip", {"-6", "route", "show"});
    const auto routes = co_await run(std::move(show));
    if (auto failed = failure_of(routes, "ip -6 route show"); !failed.empty()) co_return AppError::other(failed);
    if (routes->standard_output.find_first_not_of(" \n") == std::string::npos) co_return Result<void>{};
    for (const char* half : ipv6_halves) {
        if (auto noted = journal_.record({ChangeKind::Ipv6Block, half, std::nullopt, {}}); !noted) co_return noted.error();
        auto add = program("ip", {"-6", "route", "add", "unreachable", half});
        const auto added = co_await run(std::move(add));
        if (auto failed = failure_of(added, "blocking IPv6"); !failed.empty()) co_return AppError::other(failed);
    }
    co_return Result<void>{};
}

runtime::Task<void> NetworkConfigurator::restore_routes(boost::asio::ip::address_v4 server_ip) const {
    const std::string relay = server_ip.to_string() + "/32";
    std::vector<runtime::ProgramSpec> steps;
    for (const auto& half : ipv4_halves) steps.push_back(program("ip", {"route", "delete", half.route, "dev", tun_interface_name}));
    steps.push_back(program("ip", {"route", "delete", relay}));
    std::vector<std::string> blocked;
    for (const char* half : ipv6_halves) {
        if (journal_.find(ChangeKind::Ipv6Block, half)) {
            steps.push_back(program("ip", {"-6", "route", "delete", "unreachable", half}));
            blocked.emplace_back(half);
        }
    }
    for (auto& step : steps) co_await run(std::move(step));
    journal_.forget(ChangeKind::RelayRoute, relay);
    for (const auto& half : blocked) journal_.forget(ChangeKind::Ipv6Block, half);
    log.info("VPN routes removed", {{"server_ip", server_ip.to_string()}});
}

runtime::Task<Result<void>> NetworkConfigurator::set_dns(std::vector<std::string> requested) const {
    const std::vector<std::string> servers = usable_dns_servers(requested);
    if (servers.empty()) co_return Result<void>{};
    if (auto noted = journal_.record({ChangeKind::ResolvedLink, tun_interface_name, std::nullopt, {}}); !noted) {
        co_return noted.error();
    }
    if (!co_await point_resolved_at_tunnel(servers)) {
        if (auto written = write_resolv_conf_fallback(servers); !written) co_return written.error();
    }
    log.info("DNS servers configured", {{"dns", comma_joined(servers)}});
    co_return Result<void>{};
}

// Servers alone leave the uplink's link in charge of most names; the routing domain "~." and the
// default route make pellora0 take every query.
runtime::Task<bool> NetworkConfigurator::point_resolved_at_tunnel(const std::vector<std::string>& servers) const {
    std::vector<std::string> dns{"dns", tun_interface_name};
    dns.insert(dns.end(), servers.begin(), servers.end());
    std::vector<runtime::ProgramSpec> steps;
    steps.push_back(program("resolvectl", std::move(dns)));
    steps.push_back(program("resolvectl", {"domain", tun_interface_name, "~."}));
    steps.push_back(program("resolvectl", {"default-route", tun_interface_name, "yes"}));
    for (auto& step : steps) {
        const auto outcome = co_await run(std::move(step));
        if (!failure_of(outcome, "resolvectl").empty()) co_return false;
    }
    co_return true;
}

Result<void> NetworkConfigurator::write_resolv_conf_fallback(const std::vector<std::string>& servers) const {
    const std::string target = paths_.resolv_conf.string();
    SystemChange change{ChangeKind::ResolvConf, target, std::nullopt, resolv_conf_content(servers)};
    // A second connect without a restore in between keeps the true original, not our own content.
    if (auto earlier = journal_.find(ChangeKind::ResolvConf, target)) {
        change.original = earlier->original;
    } else {
        const FileContent current = read_bounded(paths_.resolv_conf);
        if (current.too_large) return AppError::other(target + " is too large to save");
        if (current.exists) change.original = current.text;
    }
    if (auto noted = journal_.record(change); !noted) return noted.error();
    return write_in_place(paths_.resolv_conf, change.written);
}

runtime::Task<void> NetworkConfigurator::restore_dns() const {
    auto restart = program("systemctl", {"restart", "systemd-resolved"});
    co_await run(std::move(restart));
    journal_.forget(ChangeKind::ResolvedLink, tun_interface_name);
    restore_resolv_conf();
    log.info("DNS settings restored");
}

void NetworkConfigurator::restore_resolv_conf() const {
    const std::string target = paths_.resolv_conf.string();
    const auto change = journal_.find(ChangeKind::ResolvConf, target);
    if (!change) return;
    const FileContent current = read_bounded(paths_.resolv_conf);
    if (!current.exists || current.text != change->written) {
        // Someone rewrote it meanwhile (a DHCP client, the user): theirs is newer than our copy.
        log.warn("resolv.conf was changed by another program; leaving it as it is", {{"path", target}});
    } else if (!change->original) {
        std::error_code ec;
        std::filesystem::remove(paths_.resolv_conf, ec);
    } else if (auto restored = write_in_place(paths_.resolv_conf, *change->original); !restored) {
        log.warn("Failed to restore resolv.conf", {{"error", restored.error().message()}});
        return;
    }
    journal_.forget(ChangeKind::ResolvConf, target);
}

runtime::Task<std::vector<std::string>> NetworkConfigurator::undo_leftovers() const {
    const auto changes = journal_.entries();
    std::vector<std::string> sessions;
    if (changes.empty()) co_return sessions;
    log.info("Undoing system changes left by an earlier run", {{"changes", std::to_string(changes.size())}});
    bool restart_resolved = false;
    for (const auto& change : changes) {
        switch (change.kind) {
            case ChangeKind::RelayRoute: {
                auto step = program("ip", {"route", "delete", change.target});
                co_await run(std::move(step));
                break;
            }
            case ChangeKind::Ipv6Block: {
                auto step = program("ip", {"-6", "route", "delete", "unreachable", change.target});
                co_await run(std::move(step));
                break;
            }
            case ChangeKind::ResolvedLink: restart_resolved = true; break;
            case ChangeKind::ResolvConf: break;  // below, against the paths this configurator owns
            case ChangeKind::BackendSession: sessions.push_back(change.target); break;
        }
    }
    if (restart_resolved) {
        auto restart = program("systemctl", {"restart", "systemd-resolved"});
        co_await run(std::move(restart));
    }
    restore_resolv_conf();
    journal_.clear();
    co_return sessions;
}

}  // namespace pellora::tunnel
