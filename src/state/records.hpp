#pragma once

#include "json/reader.hpp"
#include "json/utc_time.hpp"
#include "json/uuid.hpp"
#include "json/writer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The records that cross the boundary to the user interface, the backend and the preference
// files. Each has one JSON form, written with its keys in the order declared here.
namespace pellora {

using Uuid = json::Uuid;
using UtcTime = json::UtcTime;

// The tunnel's state as the user interface sees it: a bare string for the plain states, an
// object {"error":{"message":...}} for the error state.
class ConnectionState {
public:
    enum class Kind { Disconnected, Connecting, Connected, Disconnecting, Reconnecting, Error };

    ConnectionState() = default;
    static ConnectionState disconnected() { return ConnectionState(Kind::Disconnected); }
    static ConnectionState connecting() { return ConnectionState(Kind::Connecting); }
    static ConnectionState connected() { return ConnectionState(Kind::Connected); }
    static ConnectionState disconnecting() { return ConnectionState(Kind::Disconnecting); }
    static ConnectionState reconnecting() { return ConnectionState(Kind::Reconnecting); }
    static ConnectionState error(std::string message) { return ConnectionState(Kind::Error, std::move(message)); }

    Kind kind() const { return kind_; }
    // Empty unless kind() is Error.
    const std::string& message() const { return message_; }

    bool operator==(const ConnectionState&) const = default;

private:
    explicit ConnectionState(Kind kind, std::string message = {}) : kind_(kind), message_(std::move(message)) {}

    Kind kind_ = Kind::Disconnected;
    std::string message_;
};

struct ServerSummary {
    Uuid id{};
    std::string hostname;
    std::string city;
    std::string region;
    std::string country_code;
    bool operator==(const ServerSummary&) const = default;
};

struct ConnectionInfo {
    Uuid session_id{};
    std::string assigned_ip;
    std::string server_public_key;
    std::string endpoint;
    ServerSummary entry_server;
    ServerSummary exit_server;
    std::vector<Uuid> relay_path;
    std::vector<std::string> dns;
    bool bonding_enabled = false;
    std::optional<std::string> bonding_session_token;
    bool operator==(const ConnectionInfo&) const = default;
};

struct ConnectionStats {
    std::uint64_t bytes_tx = 0;
    std::uint64_t bytes_rx = 0;
    std::uint64_t duration_secs = 0;
    std::optional<UtcTime> connected_since;
    bool operator==(const ConnectionStats&) const = default;
};

struct ConnectionStatus {
    ConnectionState state;
    std::optional<ConnectionInfo> info;
    std::optional<ConnectionStats> stats;
    bool operator==(const ConnectionStatus&) const = default;
};

// Region before city, unlike ServerSummary: each record keeps its own order.
struct RelayServer {
    Uuid id{};
    std::string hostname;
    std::string region;
    std::string city;
    std::string country_code;
    std::string public_ip;
    std::int32_t wireguard_port = 0;
    std::int32_t quic_port = 0;
    std::int32_t current_clients = 0;
    std::int32_t max_clients = 0;
    std::string status;
    double latitude = 0;
    double longitude = 0;
    bool operator==(const RelayServer&) const = default;
};

struct UserProfile {
    Uuid id{};
    std::string email;
    bool operator==(const UserProfile&) const = default;
};

struct UserLocation {
    double latitude = 0;
    double longitude = 0;
    std::string city;
    std::string country_code;
    bool operator==(const UserLocation&) const = default;
};

struct ServerLatency {
    Uuid server_id{};
    std::uint64_t latency_ms = 0;
    bool operator==(const ServerLatency&) const = default;
};

struct RecentConnection {
    Uuid server_id{};
    std::string city;
    std::string country_code;
    std::string connected_at;  // free text from the user interface; never parsed
    bool operator==(const RecentConnection&) const = default;
};

void to_json(json::OrderedJson& out, const ConnectionState& state);
void to_json(json::OrderedJson& out, const ServerSummary& summary);
void to_json(json::OrderedJson& out, const ConnectionInfo& info);
void to_json(json::OrderedJson& out, const ConnectionStats& stats);
void to_json(json::OrderedJson& out, const ConnectionStatus& status);
void to_json(json::OrderedJson& out, const RelayServer& server);
void to_json(json::OrderedJson& out, const UserProfile& user);
void to_json(json::OrderedJson& out, const UserLocation& location);
void to_json(json::OrderedJson& out, const ServerLatency& latency);
void to_json(json::OrderedJson& out, const RecentConnection& recent);

// Only these two records are ever read back (all keys required).
RelayServer read_value(const json::Value& value, json::Tag<RelayServer>);
RecentConnection read_value(const json::Value& value, json::Tag<RecentConnection>);

}  // namespace pellora
