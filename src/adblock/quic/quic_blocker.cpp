#include "adblock/quic/quic_blocker.hpp"

#include "desktop/elevation.hpp"
#include "logging/log.hpp"
#include "tunnel/socket_mark.hpp"

#include <fmt/format.h>

namespace pellora::adblock::quic {
namespace {

const logging::Logger log{"adblock::quic"};

// "No such file or directory" for a missing program, else the reason the start failed.
std::string system_error_text(const runtime::ProgramError& error) {
    return error.kind == runtime::ProgramError::Kind::NotFound ? "No such file or directory" : error.detail;
}

}  // namespace

std::vector<std::string> rule_arguments(std::string_view operation) {
    return {std::string(operation), "OUTPUT", "-p", "udp", "--dport", "443",
            "-m", "mark", "!", "--mark", fmt::format("{:#x}", tunnel::kTunnelSocketMark),
            "-j", "DROP", "-m", "comment", "--comment", std::string(kRuleComment)};
}

QuicBlocker::~QuicBlocker() {
    if (!active_) return;
    log.info("QuicBlocker dropping \u2014 removing QUIC block rules");
    (void)disable();
}

Result<void> QuicBlocker::enable() {
    if (active_) {
        log.debug("QUIC blocker already active");
        return {};
    }
    auto ipv4 = commands_.run("iptables", rule_arguments("-A"));
    if (!ipv4) return AppError::other(fmt::format("Failed to run iptables: {}", system_error_text(ipv4.error())));
    if (!ipv4->succeeded()) {
        return AppError::other(fmt::format("Failed to add iptables QUIC block rule: {}", desktop::display_form(ipv4->standard_error)));
    }
    auto ipv6 = commands_.run("ip6tables", rule_arguments("-A"));
    if (!ipv6) {
        log.warn("Could not add ip6tables QUIC rule (IPv6 may not be available)", {{"error", system_error_text(ipv6.error())}});
    }
    ipv6_active_ = ipv6 && ipv6->succeeded();
    active_ = true;
    log.info("QUIC/HTTP3 blocking enabled (UDP:443 drop rule added)");
    return {};
}

// Gone when the delete succeeded, or when the check says no such rule is there (exit status 1).
bool QuicBlocker::rule_removed(const std::string& program) const {
    const auto deleted = commands_.run(program, rule_arguments("-D"));
    if (deleted && deleted->succeeded()) return true;
    const auto checked = commands_.run(program, rule_arguments("-C"));
    return checked && !checked->timed_out && checked->exit_code == 1;
}

Result<void> QuicBlocker::disable() {
    if (!active_) return {};
    const bool ipv4_gone = retry_undo([&] { return rule_removed("iptables"); });
    const bool ipv6_gone = !ipv6_active_ || retry_undo([&] { return rule_removed("ip6tables"); });
    if (ipv6_gone) ipv6_active_ = false;
    if (!ipv4_gone || !ipv6_gone) {
        log.error("The QUIC firewall rule could not be removed");
        return AppError::other("The QUIC firewall rule could not be removed");
    }
    active_ = false;
    log.info("QUIC/HTTP3 blocking disabled (UDP:443 drop rule removed)");
    return {};
}

void remove_rule(const SystemCommands& commands) {
    (void)commands.run("iptables", rule_arguments("-D"));
    (void)commands.run("ip6tables", rule_arguments("-D"));
}

}  // namespace pellora::adblock::quic
