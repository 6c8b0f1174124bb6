#include "tunnel/bonding/channel.hpp"

namespace pellora::bonding {

std::string_view to_string(ChannelState state) noexcept {
    switch (state) {
        case ChannelState::Initializing: return "Initializing";
        case ChannelState::Active: return "Active";
        case ChannelState::Degraded: return "Degraded";
        case ChannelState::Failed: return "Failed";
        case ChannelState::Disabled: return "Disabled";
    }
    return "Unknown";
}

std::string_view to_string(InterfaceType type) noexcept {
    switch (type) {
        case InterfaceType::Ethernet: return "Ethernet";
        case InterfaceType::WiFi: return "WiFi";
        case InterfaceType::Cellular: return "Cellular";
        case InterfaceType::Unknown: return "Unknown";
    }
    return "Unknown";
}

}  // namespace pellora::bonding
