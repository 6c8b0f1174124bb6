#include "tunnel/bonding/channel_manager.hpp"

#include "logging/log.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace pellora::bonding {
namespace {

const logging::Logger log{"tunnel::bonding::channel_manager"};

bool starts_with_ignoring_case(std::string_view name, std::string_view lower_prefix) noexcept {
    if (name.size() < lower_prefix.size()) return false;
    return std::equal(lower_prefix.begin(), lower_prefix.end(), name.begin(), [](char p, char c) {
        return p == static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
}

}  // namespace

Channel* ChannelManager::find(std::uint16_t id) noexcept {
    for (Channel& channel : channels) {
        if (channel.id == id) return &channel;
    }
    return nullptr;
}

const Channel* ChannelManager::find(std::uint16_t id) const noexcept {
    return const_cast<ChannelManager*>(this)->find(id);
}

const Channel* ChannelManager::find_by_name(std::string_view name) const noexcept {
    for (const Channel& channel : channels) {
        if (channel.name == name) return &channel;
    }
    return nullptr;
}

std::uint16_t ChannelManager::add_channel(std::string name, const boost::asio::ip::address& ip,
                                          std::shared_ptr<DatagramSocket> socket, std::chrono::nanoseconds now) {
    const InterfaceType type = classify_interface(name);
    const std::uint16_t id = next_id;
    next_id = static_cast<std::uint16_t>(next_id + 1);
    log.info("Bonding channel created with interface pinning",
             {{"interface", name}, {"ip", ip.to_string()}, {"channel_id", id}});
    channels.emplace_back(id, std::move(name), type, std::move(socket), now);
    return id;
}

InterfaceType ChannelManager::classify_interface(std::string_view name) noexcept {
    struct Rule {
        std::string_view prefix;
        InterfaceType type;
    };
    static constexpr Rule rules[] = {
        {"en", InterfaceType::Ethernet}, {"eth", InterfaceType::Ethernet}, {"wl", InterfaceType::WiFi},
        {"wi-fi", InterfaceType::WiFi},  {"ww", InterfaceType::Cellular},  {"rmnet", InterfaceType::Cellular},
    };
    for (const Rule& rule : rules) {
        if (starts_with_ignoring_case(name, rule.prefix)) return rule.type;
    }
    return InterfaceType::Unknown;
}

}  // namespace pellora::bonding
