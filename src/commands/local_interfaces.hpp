#pragma once

#include "commands/command_registry.hpp"
#include "json/writer.hpp"
#include "tunnel/bonding/channel.hpp"

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pellora::commands {

// One interface bonding could use, as the user interface lists it.
struct LocalInterface {
    std::string name;
    bonding::InterfaceType interface_type = bonding::InterfaceType::Unknown;
    std::string ip;  // dotted decimal
    bool operator==(const LocalInterface&) const = default;
};

void to_json(json::OrderedJson& out, const LocalInterface& interface);

// One entry of the system's interface address list; `address` is absent for entries that carry
// no IP address (link-layer entries, interfaces without an address).
struct InterfaceAddress {
    std::string name;
    std::optional<boost::asio::ip::address> address;
};

// The system's list in its own order; empty when it cannot be read.
std::vector<InterfaceAddress> read_interface_addresses();

// Skips loopback, tunnel and virtual adapters and anything not IPv4; each name once, first address wins.
std::vector<LocalInterface> select_local_interfaces(const std::vector<InterfaceAddress>& entries);

// get_local_interfaces.
void register_interface_commands(CommandRegistry& registry);

}  // namespace pellora::commands
