#include "commands/bonding_commands.hpp"

#include "preferences/preference_store.hpp"
#include "tunnel/bonding/bonding_layer.hpp"
#include "tunnel/bonding/channel_registry.hpp"
#include "tunnel/tunnel_manager.hpp"

#include <mutex>

namespace pellora::commands {

void to_json(json::OrderedJson& out, const ChannelStatus& status) {
    out = json::OrderedJson::object();
    out["id"] = status.id;
    out["name"] = status.name;
    out["interface_type"] = bonding::to_string(status.interface_type);
    out["state"] = bonding::to_string(status.state);
    out["rtt_ms"] = status.rtt_ms;
    out["throughput_kbps"] = status.throughput_kbps;
    out["loss_pct"] = status.loss_pct;
    out["enabled"] = status.enabled;
}

ChannelStatus channel_status_of(const bonding::Channel& channel) {
    return {channel.id,
            channel.name,
            channel.interface_type,
            channel.state,
            channel.srtt_us / 1000,
            channel.tx_bps / 1000,
            channel.loss * 100.0f,
            channel.state != bonding::ChannelState::Disabled};
}

std::vector<ChannelStatus> bonding_status(const tunnel::TunnelManager& tunnel) {
    std::vector<ChannelStatus> statuses;
    const auto registry = tunnel.channel_registry();
    if (!registry) return statuses;
    std::lock_guard lock(registry->mutex);
    for (const bonding::Channel& channel : registry->manager.channels) statuses.push_back(channel_status_of(channel));
    return statuses;
}

void toggle_channel(const tunnel::TunnelManager& tunnel, std::uint16_t channel_id, bool enabled) {
    const auto registry = tunnel.channel_registry();
    if (!registry) return;
    std::lock_guard lock(registry->mutex);
    if (bonding::Channel* channel = registry->manager.find(channel_id)) {
        channel->state = enabled ? bonding::ChannelState::Active : bonding::ChannelState::Disabled;
        registry->changed();
    }
}

Result<void> apply_bonding_mode(const tunnel::TunnelManager& tunnel, const std::string& mode) {
    const auto layer = tunnel.bonding_layer();
    if (!layer) return {};
    const auto parsed = bonding::parse_bonding_mode(mode);
    if (!parsed) return AppError::config("Invalid bonding mode");
    layer->set_mode(*parsed);
    return {};
}

void register_bonding_commands(CommandRegistry& registry) {
    const auto tunnel = registry.shared().tunnel;
    registry.add("get_bonding_status", [tunnel](CommandContext) -> runtime::Task<Result<std::vector<ChannelStatus>>> {
        auto manager = co_await tunnel->read();
        co_return bonding_status(*manager);
    });
    registry.add(
        "toggle_channel_enabled",
        [tunnel](CommandContext, std::uint16_t channel_id, bool enabled) -> runtime::Task<Result<void>> {
            auto manager = co_await tunnel->read();
            toggle_channel(*manager, channel_id, enabled);
            co_return Result<void>{};
        },
        Arg<std::uint16_t>{"channelId"}, Arg<bool>{"enabled"});
    registry.add(
        "set_bonding_mode",
        [tunnel](CommandContext, std::string mode) -> runtime::Task<Result<void>> {
            AppPreferences preferences = load_preferences_from_disk();
            preferences.bonding_mode = mode;
            if (auto saved = save_preferences_to_disk(preferences); !saved) co_return saved.error();
            auto manager = co_await tunnel->read();
            co_return apply_bonding_mode(*manager, mode);
        },
        Arg<std::string>{"mode"});
}

}  // namespace pellora::commands
