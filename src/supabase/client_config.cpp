#include "supabase/client_config.hpp"

#include "json/uuid.hpp"
#include "supabase/base64.hpp"

#include <boost/uuid/random_generator.hpp>
#include <fmt/format.h>

#include <charconv>

namespace pellora::supabase {
namespace {

namespace ip = boost::asio::ip;

// The member at a dotted path; anything that is not an object on the way counts as absent.
const nlohmann::json* member(const nlohmann::json& root, std::initializer_list<const char*> path) {
    const nlohmann::json* node = &root;
    for (const char* key : path) {
        if (!node->is_object()) return nullptr;
        auto found = node->find(key);
        if (found == node->end()) return nullptr;
        node = &*found;
    }
    return node;
}

std::optional<std::string> text_at(const nlohmann::json& root, std::initializer_list<const char*> path) {
    const nlohmann::json* node = member(root, path);
    if (!node || !node->is_string()) return std::nullopt;
    return node->get<std::string>();
}

std::optional<std::uint16_t> port_number(std::string_view text) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// "1.2.3.4:51820" or "[2001:db8::1]:51820"; host names are refused, never looked up.
std::optional<ip::udp::endpoint> parse_socket_address(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        boost::system::error_code error;
        auto address = ip::make_address_v6(std::string(host), error);
        auto number = port_number(port);
        if (error || !number) return std::nullopt;
        return ip::udp::endpoint(address, *number);
    }
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    boost::system::error_code error;
    auto address = ip::make_address_v4(std::string(text.substr(0, colon)), error);
    auto number = port_number(text.substr(colon + 1));
    if (error || !number) return std::nullopt;
    return ip::udp::endpoint(address, *number);
}

std::optional<Uuid> uuid_text(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    return json::parse_uuid(value.get<std::string>());
}

}  // namespace

std::vector<std::string> split_dns_list(std::string_view text) {
    auto trim = [](std::string_view piece) {
        const char* blanks = " \t\r\n\f\v";
        auto first = piece.find_first_not_of(blanks);
        if (first == std::string_view::npos) return std::string{};
        return std::string(piece.substr(first, piece.find_last_not_of(blanks) - first + 1));
    };
    std::vector<std::string> servers;
    std::size_t start = 0;
    for (;;) {
        auto comma = text.find(',', start);
        servers.push_back(trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
        if (comma == std::string_view::npos) return servers;
        start = comma + 1;
    }
}

ServerSummary parse_server_summary(const nlohmann::json& value) {
    ServerSummary summary{Uuid{}, "unknown", "unknown", "unknown", "??"};
    if (!value.is_object()) return summary;
    if (auto id = value.find("id"); id != value.end()) summary.id = uuid_text(*id).value_or(Uuid{});
    auto text = [&value](const char* key, std::string& out) {
        auto found = value.find(key);
        if (found != value.end() && found->is_string()) out = found->get<std::string>();
    };
    text("hostname", summary.hostname);
    text("city", summary.city);
    text("region", summary.region);
    text("country_code", summary.country_code);
    return summary;
}

Result<ClientConfiguration> read_client_config(const nlohmann::json& answer) {
    ClientConfiguration config;
    auto assigned = text_at(answer, {"assigned_ip"});
    if (!assigned) return AppError::network("Missing assigned_ip in response");
    boost::system::error_code address_error;
    config.assigned_ip = ip::make_address_v4(*assigned, address_error);
    if (address_error) return AppError::network("Invalid assigned_ip: invalid IPv4 address syntax");

    auto public_key = text_at(answer, {"wireguard_config", "peer", "public_key"});
    if (!public_key) return AppError::network("Missing server public_key in response");

    auto endpoint = text_at(answer, {"wireguard_config", "peer", "endpoint"});
    if (!endpoint) return AppError::network("Missing endpoint in response");
    auto parsed_endpoint = parse_socket_address(*endpoint);
    if (!parsed_endpoint) return AppError::network("Invalid endpoint: invalid socket address syntax");
    config.endpoint = *parsed_endpoint;
    config.endpoint_text = *endpoint;

    config.dns = split_dns_list(text_at(answer, {"wireguard_config", "interface", "dns"}).value_or("1.1.1.1, 8.8.8.8"));

    auto key_bytes = base64_decode(*public_key);
    if (!key_bytes) return AppError::network(fmt::format("Invalid server public key: {}", key_bytes.error()));
    if (key_bytes->size() != config.server_public_key.size()) {
        return AppError::network("Server public key must be 32 bytes");
    }
    std::copy(key_bytes->begin(), key_bytes->end(), config.server_public_key.begin());
    config.server_public_key_text = *public_key;

    const nlohmann::json* session = member(answer, {"session_id"});
    auto session_id = session ? uuid_text(*session) : std::nullopt;
    config.session_id = session_id ? *session_id : boost::uuids::random_generator()();

    config.bonding_session_token = text_at(answer, {"bonding_session_token"});
    // Only a non-negative integer counts; its low 16 bits are the port.
    const nlohmann::json* port = member(answer, {"bonding_port"});
    if (port && port->is_number_integer() && (port->is_number_unsigned() || port->get<std::int64_t>() >= 0)) {
        config.bonding_port = static_cast<std::uint16_t>(port->get<std::uint64_t>() & 0xffff);
    }

    const nlohmann::json null_value;
    const nlohmann::json* entry = member(answer, {"entry_server"});
    const nlohmann::json* exit = member(answer, {"exit_server"});
    config.entry_server = parse_server_summary(entry ? *entry : null_value);
    config.exit_server = parse_server_summary(exit ? *exit : null_value);
    if (const nlohmann::json* path = member(answer, {"relay_path"}); path && path->is_array()) {
        for (const auto& element : *path) {
            if (auto id = uuid_text(element)) config.relay_path.push_back(*id);
        }
    }
    return config;
}

tunnel::TunnelConfig tunnel_config_for(const ClientConfiguration& config, wireguard::crypto::SecretKey private_key,
                                       std::optional<std::string> bonding_mode) {
    tunnel::TunnelConfig tunnel;
    tunnel.private_key = std::move(private_key);
    tunnel.peer_public_key = config.server_public_key;
    tunnel.endpoint = config.endpoint;
    tunnel.dns = config.dns;
    tunnel.session_id = config.session_id;
    tunnel.bonding_mode = std::move(bonding_mode);
    tunnel.bonding_session_token = config.bonding_session_token;
    tunnel.bonding_port = config.bonding_port;
    tunnel.assigned_ip = config.assigned_ip;
    return tunnel;
}

ConnectionInfo connection_info_for(const ClientConfiguration& config, bool bonding_mode_passed) {
    ConnectionInfo info;
    info.session_id = config.session_id;
    info.assigned_ip = config.assigned_ip.to_string();
    info.server_public_key = config.server_public_key_text;
    info.endpoint = config.endpoint_text;
    info.entry_server = config.entry_server;
    info.exit_server = config.exit_server;
    info.relay_path = config.relay_path;
    info.dns = config.dns;
    info.bonding_enabled = bonding_mode_passed && config.bonding_session_token.has_value();
    info.bonding_session_token = config.bonding_session_token;
    return info;
}

}  // namespace pellora::supabase
