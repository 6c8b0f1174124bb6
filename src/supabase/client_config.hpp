#pragma once

#include "errors/app_error.hpp"
#include "state/records.hpp"
#include "tunnel/tunnel_manager.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

// Reading the backend's client-configuration answer into what the tunnel is given and what the
// connection records.
namespace pellora::supabase {

struct ClientConfiguration {
    boost::asio::ip::address_v4 assigned_ip;
    std::string server_public_key_text;  // as received
    wireguard::crypto::Key server_public_key{};
    std::string endpoint_text;  // as received
    boost::asio::ip::udp::endpoint endpoint;
    std::vector<std::string> dns;
    Uuid session_id{};  // a fresh random one when the answer has none
    std::optional<std::string> bonding_session_token;
    std::optional<std::uint16_t> bonding_port;
    ServerSummary entry_server;
    ServerSummary exit_server;
    std::vector<Uuid> relay_path;
};

// Stops at the first unusable member with its Network error ("Missing assigned_ip in response", ...).
Result<ClientConfiguration> read_client_config(const nlohmann::json& answer);

// Defaults in every field the value does not supply (nil id, "unknown", "??").
ServerSummary parse_server_summary(const nlohmann::json& value);

// The arguments of TunnelManager::connect; `bonding_mode` is absent for "None".
tunnel::TunnelConfig tunnel_config_for(const ClientConfiguration& config, wireguard::crypto::SecretKey private_key,
                                       std::optional<std::string> bonding_mode);

ConnectionInfo connection_info_for(const ClientConfiguration& config, bool bonding_mode_passed);

// Splits at every comma and trims each piece; empty pieces stay.
std::vector<std::string> split_dns_list(std::string_view text);

}  // namespace pellora::supabase
