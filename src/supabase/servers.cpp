// The relay list and the client configuration.
#include "supabase/supabase_client.hpp"

#include "http/reason_phrase.hpp"
#include "json/document.hpp"

#include <fmt/format.h>

namespace pellora::supabase {
namespace {

constexpr std::string_view relay_list_query =
    "/rest/v1/relay_servers?select=id,hostname,region,city,country_code,public_ip,wireguard_port,quic_port,"
    "current_clients,max_clients,status,latitude,longitude&status=in.(online,degraded)&order=region,city";

AppError failed(std::string_view prefix, const http::HttpResponse& response) {
    return AppError::network(fmt::format("{} ({}): {}", prefix, http::status_text(response.status), response.text_or_empty()));
}

}  // namespace

Task<Result<std::vector<RelayServer>>> SupabaseClient::fetch_servers(std::string access_token) const {
    RequestParts parts{"GET", std::string(relay_list_query), std::move(access_token), std::nullopt};
    auto response = co_await send(std::move(parts));
    if (!response) co_return response.error();
    if (response->status == 401) co_return AppError::unauthorized();
    if (!response->is_success()) co_return failed("Failed to fetch servers", *response);
    auto text = response->text();
    if (!text) co_return AppError::network(fmt::format("Failed to parse servers response: {}", text.error()));
    auto servers = json::read_json<std::vector<RelayServer>>(*text);
    if (!servers) co_return AppError::network(fmt::format("Failed to parse servers response: {}", servers.error().message));
    co_return std::move(*servers);
}

Task<Result<nlohmann::json>> SupabaseClient::generate_client_config(std::string access_token,
                                                                    std::string client_public_key,
                                                                    std::optional<Uuid> entry_server_id,
                                                                    std::optional<Uuid> exit_server_id,
                                                                    std::optional<std::string> bonding_mode) const {
    // nlohmann's object keeps its keys sorted, which is the order the backend has always been sent.
    nlohmann::json body = {{"client_public_key", std::move(client_public_key)}};
    if (entry_server_id) body["entry_server_id"] = json::format_uuid(*entry_server_id);
    if (exit_server_id) body["exit_server_id"] = json::format_uuid(*exit_server_id);
    if (bonding_mode) body["bonding_mode"] = std::move(*bonding_mode);
    RequestParts parts{"POST", "/functions/v1/generate-client-config", std::move(access_token),
                                   body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
    auto response = co_await send(std::move(parts));
    if (!response) co_return response.error();
    if (response->status == 401) co_return AppError::unauthorized();
    if (!response->is_success()) co_return failed("Failed to generate config", *response);
    auto text = response->text();
    if (!text) co_return AppError::network(fmt::format("Failed to parse config response: {}", text.error()));
    auto document = json::Document::parse(*text);
    if (!document) co_return AppError::network(fmt::format("Failed to parse config response: {}", document.error().message));
    co_return std::move(*document).take_root();
}

}  // namespace pellora::supabase
