#pragma once

#include "commands/command_registry.hpp"
#include "json/writer.hpp"
#include "tunnel/bonding/channel.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace pellora::tunnel {
class TunnelManager;
}

namespace pellora::commands {

// One channel as the user interface sees it.
struct ChannelStatus {
    std::uint16_t id = 0;
    std::string name;
    bonding::InterfaceType interface_type = bonding::InterfaceType::Unknown;
    bonding::ChannelState state = bonding::ChannelState::Initializing;
    std::uint32_t rtt_ms = 0;
    std::uint64_t throughput_kbps = 0;
    float loss_pct = 0.0f;
    bool enabled = true;
};

void to_json(json::OrderedJson& out, const ChannelStatus& status);

ChannelStatus channel_status_of(const bonding::Channel& channel);

// The bodies, for a caller holding the manager's read lock; the lab tool calls them too.
std::vector<ChannelStatus> bonding_status(const tunnel::TunnelManager& tunnel);
void toggle_channel(const tunnel::TunnelManager& tunnel, std::uint16_t channel_id, bool enabled);
// Applies a saved mode to the running layer: "Invalid bonding mode" unless it names one.
Result<void> apply_bonding_mode(const tunnel::TunnelManager& tunnel, const std::string& mode);

// get_bonding_status, toggle_channel_enabled, set_bonding_mode.
void register_bonding_commands(CommandRegistry& registry);

}  // namespace pellora::commands
