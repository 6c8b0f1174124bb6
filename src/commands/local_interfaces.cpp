#include "commands/local_interfaces.hpp"

#include "tunnel/bonding/channel_manager.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>

namespace pellora::commands {
namespace {

std::string lower_case(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

bool is_loopback(const boost::asio::ip::address& address) {
    return address.is_v4() ? address.to_v4().to_bytes()[0] == 127 : address.to_v6().is_loopback();
}

// Names of loopback, tunnel and virtual adapters that never carry a bonding channel.
bool is_excluded_name(std::string_view name) {
    const std::string lower = lower_case(name);
    return name.starts_with("utun") || name == "pellora0" || lower.starts_with("tun") || name.starts_with("wg") ||
           name.starts_with("vEthernet") || name.starts_with("lo") || lower.find("wintun") != std::string::npos;
}

std::optional<boost::asio::ip::address> address_of(const sockaddr* address) {
    if (!address) return std::nullopt;
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return boost::asio::ip::address_v4(ntohl(v4->sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        boost::asio::ip::address_v6::bytes_type bytes;
        std::copy(std::begin(v6->sin6_addr.s6_addr), std::end(v6->sin6_addr.s6_addr), bytes.begin());
        return boost::asio::ip::address_v6(bytes, v6->sin6_scope_id);
    }
    return std::nullopt;
}

}  // namespace

void to_json(json::OrderedJson& out, const LocalInterface& interface) {
    out = json::OrderedJson::object();
    out["name"] = interface.name;
    out["interface_type"] = bonding::to_string(interface.interface_type);
    out["ip"] = interface.ip;
}

std::vector<InterfaceAddress> read_interface_addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::vector<InterfaceAddress> entries;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        entries.push_back({entry->ifa_name ? entry->ifa_name : "", address_of(entry->ifa_addr)});
    }
    ::freeifaddrs(list);
    return entries;
}

std::vector<LocalInterface> select_local_interfaces(const std::vector<InterfaceAddress>& entries) {
    std::vector<LocalInterface> selected;
    std::set<std::string, std::less<>> taken;
    for (const auto& entry : entries) {
        if (entry.address && is_loopback(*entry.address)) continue;
        if (is_excluded_name(entry.name)) continue;
        if (!entry.address || !entry.address->is_v4()) continue;
        if (!taken.insert(entry.name).second) continue;
        selected.push_back({entry.name, bonding::ChannelManager::classify_interface(entry.name),
                            entry.address->to_v4().to_string()});
    }
    return selected;
}

void register_interface_commands(CommandRegistry& registry) {
    registry.add("get_local_interfaces", [](CommandContext) -> runtime::Task<Result<std::vector<LocalInterface>>> {
        co_return select_local_interfaces(read_interface_addresses());
    });
}

}  // namespace pellora::commands
