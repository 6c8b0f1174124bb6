#pragma once

#include "adblock/system_commands.hpp"
#include "errors/app_error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace pellora::adblock::quic {

// The comment by which a rule left behind by a crashed run is found again.
inline constexpr std::string_view kRuleComment = "Pellora-BlockQUIC";

// The rule after the operation ("-A", "-D"): outgoing UDP to port 443 is dropped, except from
// sockets that carry the tunnel's mark.
std::vector<std::string> rule_arguments(std::string_view operation);

// Drops outgoing QUIC (UDP 443, IPv4 and IPv6) so that browsers fall back to TCP and the proxy.
class QuicBlocker {
public:
    explicit QuicBlocker(SystemCommands commands) : commands_(std::move(commands)) {}
    ~QuicBlocker();
    QuicBlocker(const QuicBlocker&) = delete;
    QuicBlocker& operator=(const QuicBlocker&) = delete;

    Result<void> enable();
    // Each rule this object added is removed (retried) or found gone; otherwise the blocker stays
    // active and says so.
    Result<void> disable();
    bool active() const { return active_; }

private:
    bool rule_removed(const std::string& program) const;

    SystemCommands commands_;
    bool active_ = false;
    bool ipv6_active_ = false;
};

// One "-D" of the rule for each firewall program; results ignored.
void remove_rule(const SystemCommands& commands);

}  // namespace pellora::adblock::quic
