#include "adblock/crash_guard/crash_guard.hpp"

#include "adblock/quic/quic_blocker.hpp"
#include "adblock/sysproxy/system_proxy.hpp"
#include "logging/log.hpp"

#include <fmt/format.h>

#include <string>

namespace pellora::adblock::crash_guard {
namespace {

const logging::Logger log{"adblock::crash_guard"};

// "'manual'\n" → "manual"; "9898\n" → "9898".
std::string gsettings_value(const SystemCommands& commands, const std::string& schema, const std::string& key) {
    auto outcome = commands.gsettings({"get", schema, key});
    if (!outcome || !outcome->succeeded()) return {};
    std::string value = outcome->standard_output;
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    return value;
}

bool desktop_proxy_points_at(const SystemCommands& commands, const boost::asio::ip::tcp::endpoint& addr) {
    if (!commands.gsettings) return false;
    if (gsettings_value(commands, "org.gnome.system.proxy", "mode") != "manual") return false;
    const std::string host = addr.address().to_string();
    const std::string port = std::to_string(addr.port());
    for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
        if (gsettings_value(commands, schema, "host") == host && gsettings_value(commands, schema, "port") == port) return true;
    }
    return false;
}

bool something_listens(const boost::asio::ip::tcp::endpoint& addr) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect(addr, error);
    return !error;
}

void cleanup_stale_quic_rules(const SystemCommands& commands) {
    auto listing = commands.run("iptables", {"-L", "OUTPUT", "-n", "--line-numbers"});
    if (!listing) return;
    if (listing->standard_output.find(quic::kRuleComment) == std::string::npos) return;
    log.warn("Found stale QUIC iptables rule from previous crash \u2014 removing");
    quic::remove_rule(commands);
}

}  // namespace

void emergency_reset_system_proxy(const SystemCommands& commands) {
    sysproxy::reset_desktop_proxy(commands);
    log.info("Emergency: Linux proxy disabled");
}

void handle_task_panic(const SystemCommands& commands, PanicFlag& panic, std::exception_ptr error) {
    panic.occurred = true;
    std::string what = "unknown exception";
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    log.error("Adblock system panic detected \u2014 performing emergency cleanup", {{"error", what}});
    emergency_reset_system_proxy(commands);
    quic::remove_rule(commands);
}

void cleanup_stale_proxy(const SystemCommands& commands, const boost::asio::ip::tcp::endpoint& proxy_addr) {
    const std::string addr = fmt::format("{}:{}", proxy_addr.address().to_string(), proxy_addr.port());
    if (desktop_proxy_points_at(commands, proxy_addr) && !something_listens(proxy_addr)) {
        log.warn("Detected stale proxy environment variable from previous crash \u2014 clearing", {{"addr", addr}});
        sysproxy::reset_desktop_proxy(commands);
    }
    cleanup_stale_quic_rules(commands);
}

runtime::Task<void> run_watchdog(WatchdogShares shares, runtime::OnceEvent stop) {
    std::uint32_t consecutive_failures = 0;
    for (;;) {
        const bool stopped = co_await stop.wait_for(shares.period);
        if (stopped) co_return;
        if (shares.panic->occurred) {
            log.error("Watchdog: panic flag set, performing cleanup and exiting");
            co_return;
        }
        auto slot = co_await shares.proxy_task->lock();
        if (!*slot || stop.is_set()) continue;
        if ((*slot)->finished()) {
            ++consecutive_failures;
            log.error("Watchdog: proxy task has exited unexpectedly", {{"consecutive_failures", consecutive_failures}});
            if (shares.proxy_active->load()) {
                log.warn("Watchdog: disabling system proxy due to proxy task failure");
                emergency_reset_system_proxy(shares.commands);
                shares.proxy_active->store(false);
            }
            if (consecutive_failures > kMaxProxyFailures) {
                log.error("Watchdog: too many proxy failures, stopping watchdog");
                co_return;
            }
        } else if (consecutive_failures != 0) {
            log.info("Watchdog: proxy task recovered");
            consecutive_failures = 0;
        }
    }
}

}  // namespace pellora::adblock::crash_guard
