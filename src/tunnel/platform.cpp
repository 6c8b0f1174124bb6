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

runtime::ProgramSpec program(std::string name, std::vector<std::string> arguments) {
    runtime::ProgramSpec spec;
    spec.program = std::move(name);
    spec.arguments = std::move(arguments);
    spec.timeout = std::chrono::seconds(10);  // a hung resolvectl must not freeze connect behind the lock
    return spec;
}

// Specs are built in statements of their own: g++ 12 cannot keep a braced list's temporary array
// alive across a co_await in the same full expression.
runtime::Task<runtime::ProgramResult> run(runtime::ProgramSpec spec) {
    co_return co_await runtime::run_program(std::move(spec));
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

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

Result<void> write_backup(const std::filesystem::path& path, std::string_view content) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return AppError::other(ec.message());
    ::chmod(path.parent_path().c_str(), 0700);
    const auto temporary = path.string() + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return AppError::other(errno_text());
    const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                    ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) return AppError::other(errno_text());
    return {};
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

std::vector<std::string> usable_dns_servers(const std::vector<std::string>& servers) {
    std::vector<std::string> usable;
    for (const auto& server : servers) {
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address(server, ec);
        if (ec) {
            log.warn("Ignoring invalid DNS server", {{"dns", server}});
            continue;
        }
        usable.push_back(address.to_string());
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

runtime::Task<Result<void>> NetworkConfigurator::set_routes(boost::asio::ip::address_v4 server_ip) const {
    auto show_default = program("ip", {"route", "show", "default"});
    const auto shown = co_await run(std::move(show_default));
    if (!shown) co_return AppError::other(shown.error().message());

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
    steps.push_back(program("ip", {"route", "add", "0.0.0.0/1", "dev", tun_interface_name}));
    steps.push_back(program("ip", {"route", "add", "128.0.0.0/1", "dev", tun_interface_name}));
    for (auto& step : steps) co_await run(std::move(step));
    log.info("VPN routes configured", {{"server_ip", server_ip.to_string()}});
    co_return Result<void>{};
}

runtime::Task<void> NetworkConfigurator::restore_routes(boost::asio::ip::address_v4 server_ip) const {
    std::vector<runtime::ProgramSpec> steps;
    steps.push_back(program("ip", {"route", "delete", "0.0.0.0/1", "dev", tun_interface_name}));
    steps.push_back(program("ip", {"route", "delete", "128.0.0.0/1", "dev", tun_interface_name}));
    steps.push_back(program("ip", {"route", "delete", server_ip.to_string() + "/32"}));
    for (auto& step : steps) co_await run(std::move(step));
    log.info("VPN routes removed", {{"server_ip", server_ip.to_string()}});
}

runtime::Task<Result<void>> NetworkConfigurator::set_dns(std::vector<std::string> requested) const {
    const std::vector<std::string> servers = usable_dns_servers(requested);
    if (servers.empty()) co_return Result<void>{};
    std::string joined;
    for (const auto& server : servers) {
        if (!joined.empty()) joined += ',';
        joined += server;
    }

    std::vector<std::string> arguments{"dns", tun_interface_name};
    arguments.insert(arguments.end(), servers.begin(), servers.end());
    auto resolvectl = program("resolvectl", std::move(arguments));
    const auto resolved = co_await run(std::move(resolvectl));
    if (!resolved || !resolved->succeeded()) {
        if (auto written = write_resolv_conf_fallback(servers); !written) co_return written.error();
    }
    log.info("DNS servers configured", {{"dns", joined}});
    co_return Result<void>{};
}

Result<void> NetworkConfigurator::write_resolv_conf_fallback(const std::vector<std::string>& servers) const {
    // Keep the first original only: a second connect must not save our own content as "original".
    if (!std::filesystem::exists(paths_.resolv_conf_backup)) {
        if (auto original = read_file(paths_.resolv_conf)) {
            if (auto saved = write_backup(paths_.resolv_conf_backup, *original); !saved) {
                return AppError::other("Cannot save " + paths_.resolv_conf.string() + ": " + saved.error().message());
            }
        }
    }
    return write_in_place(paths_.resolv_conf, resolv_conf_content(servers));
}

runtime::Task<void> NetworkConfigurator::restore_dns() const {
    auto restart = program("systemctl", {"restart", "systemd-resolved"});
    co_await run(std::move(restart));
    restore_leftover_resolv_conf();
    log.info("DNS settings restored");
}

void NetworkConfigurator::restore_leftover_resolv_conf() const {
    const auto saved = read_file(paths_.resolv_conf_backup);
    if (!saved) return;
    if (auto restored = write_in_place(paths_.resolv_conf, *saved); !restored) {
        log.warn("Failed to restore resolv.conf", {{"error", restored.error().message()}});
        return;
    }
    std::error_code ec;
    std::filesystem::remove(paths_.resolv_conf_backup, ec);
}

}  // namespace pellora::tunnel
