#include "state/records.hpp"

#include <array>
#include <string_view>

namespace pellora {

void to_json(json::OrderedJson& out, const ConnectionState& state) {
    switch (state.kind()) {
        case ConnectionState::Kind::Disconnected: out = "disconnected"; return;
        case ConnectionState::Kind::Connecting: out = "connecting"; return;
        case ConnectionState::Kind::Connected: out = "connected"; return;
        case ConnectionState::Kind::Disconnecting: out = "disconnecting"; return;
        case ConnectionState::Kind::Reconnecting: out = "reconnecting"; return;
        case ConnectionState::Kind::Error: break;
    }
    json::OrderedJson error = json::OrderedJson::object();
    error["message"] = state.message();
    out = json::OrderedJson::object();
    out["error"] = std::move(error);
}

void to_json(json::OrderedJson& out, const ServerSummary& summary) {
    out = json::OrderedJson::object();
    out["id"] = summary.id;
    out["hostname"] = summary.hostname;
    out["city"] = summary.city;
    out["region"] = summary.region;
    out["country_code"] = summary.country_code;
}

void to_json(json::OrderedJson& out, const ConnectionInfo& info) {
    out = json::OrderedJson::object();
    out["session_id"] = info.session_id;
    out["assigned_ip"] = info.assigned_ip;
    out["server_public_key"] = info.server_public_key;
    out["endpoint"] = info.endpoint;
    out["entry_server"] = info.entry_server;
    out["exit_server"] = info.exit_server;
    out["relay_path"] = info.relay_path;
    out["dns"] = info.dns;
    out["bonding_enabled"] = info.bonding_enabled;
    out["bonding_session_token"] = info.bonding_session_token;
}

void to_json(json::OrderedJson& out, const ConnectionStats& stats) {
    out = json::OrderedJson::object();
    out["bytes_tx"] = stats.bytes_tx;
    out["bytes_rx"] = stats.bytes_rx;
    out["duration_secs"] = stats.duration_secs;
    out["connected_since"] = stats.connected_since ? json::OrderedJson(json::format_rfc3339(*stats.connected_since))
                                                   : json::OrderedJson(nullptr);
}

void to_json(json::OrderedJson& out, const ConnectionStatus& status) {
    out = json::OrderedJson::object();
    out["state"] = status.state;
    out["info"] = status.info;
    out["stats"] = status.stats;
}

void to_json(json::OrderedJson& out, const RelayServer& server) {
    out = json::OrderedJson::object();
    out["id"] = server.id;
    out["hostname"] = server.hostname;
    out["region"] = server.region;
    out["city"] = server.city;
    out["country_code"] = server.country_code;
    out["public_ip"] = server.public_ip;
    out["wireguard_port"] = server.wireguard_port;
    out["quic_port"] = server.quic_port;
    out["current_clients"] = server.current_clients;
    out["max_clients"] = server.max_clients;
    out["status"] = server.status;
    out["latitude"] = json::finite_or_null(server.latitude);
    out["longitude"] = json::finite_or_null(server.longitude);
}

void to_json(json::OrderedJson& out, const UserProfile& user) {
    out = json::OrderedJson::object();
    out["id"] = user.id;
    out["email"] = user.email;
}

void to_json(json::OrderedJson& out, const UserLocation& location) {
    out = json::OrderedJson::object();
    out["latitude"] = json::finite_or_null(location.latitude);
    out["longitude"] = json::finite_or_null(location.longitude);
    out["city"] = location.city;
    out["country_code"] = location.country_code;
}

void to_json(json::OrderedJson& out, const ServerLatency& latency) {
    out = json::OrderedJson::object();
    out["server_id"] = latency.server_id;
    out["latency_ms"] = latency.latency_ms;
}

void to_json(json::OrderedJson& out, const RecentConnection& recent) {
    out = json::OrderedJson::object();
    out["server_id"] = recent.server_id;
    out["city"] = recent.city;
    out["country_code"] = recent.country_code;
    out["connected_at"] = recent.connected_at;
}

namespace {

constexpr std::array<std::string_view, 13> relay_server_keys{
    "id", "hostname", "region", "city", "country_code", "public_ip", "wireguard_port",
    "quic_port", "current_clients", "max_clients", "status", "latitude", "longitude"};

constexpr std::array<std::string_view, 4> recent_connection_keys{"server_id", "city", "country_code",
                                                                 "connected_at"};

}  // namespace

RelayServer read_value(const json::Value& value, json::Tag<RelayServer>) {
    json::RecordReader in(value, "RelayServer", relay_server_keys);
    RelayServer server;
    in.required("id", server.id);
    in.required("hostname", server.hostname);
    in.required("region", server.region);
    in.required("city", server.city);
    in.required("country_code", server.country_code);
    in.required("public_ip", server.public_ip);
    in.required("wireguard_port", server.wireguard_port);
    in.required("quic_port", server.quic_port);
    in.required("current_clients", server.current_clients);
    in.required("max_clients", server.max_clients);
    in.required("status", server.status);
    in.required("latitude", server.latitude);
    in.required("longitude", server.longitude);
    return server;
}

RecentConnection read_value(const json::Value& value, json::Tag<RecentConnection>) {
    json::RecordReader in(value, "RecentConnection", recent_connection_keys);
    RecentConnection recent;
    in.required("server_id", recent.server_id);
    in.required("city", recent.city);
    in.required("country_code", recent.country_code);
    in.required("connected_at", recent.connected_at);
    return recent;
}

}  // namespace pellora
