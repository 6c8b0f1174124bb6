// The session row reports: heartbeat and termination. Both are best effort.
#include "supabase/supabase_client.hpp"

#include "logging/log.hpp"

#include <fmt/format.h>

namespace pellora::supabase {
namespace {

const logging::Logger log{"supabase"};

}  // namespace

Task<Result<void>> SupabaseClient::session_heartbeat(std::string access_token, Uuid session_id) const {
    const std::string id = json::format_uuid(session_id);
    nlohmann::json body = {{"last_handshake", format_session_time(clock_())}};
    RequestParts parts{"PATCH", fmt::format("/rest/v1/user_sessions?id=eq.{}&status=eq.active", id),
                       std::move(access_token), body.dump(), true};
    auto response = co_await send(std::move(parts));
    if (!response) co_return response.error();
    if (!response->is_success()) {
        log.warn("Session heartbeat failed",
                 {{"session_id", id}, {"status", response->status}, {"body", response->text_or_empty()}});
    }
    co_return Result<void>{};
}

Task<Result<void>> SupabaseClient::terminate_session(std::string access_token, Uuid session_id) const {
    const std::string id = json::format_uuid(session_id);
    nlohmann::json body = {{"disconnected_at", format_session_time(clock_())}, {"status", "terminated"}};
    RequestParts parts{"PATCH", fmt::format("/rest/v1/user_sessions?id=eq.{}", id), std::move(access_token), body.dump(),
                       true};
    auto response = co_await send(std::move(parts));
    if (!response) co_return response.error();
    if (response->is_success()) {
        log.info("Session terminated in database", {{"session_id", id}});
    } else {
        log.warn("Failed to terminate session",
                 {{"session_id", id}, {"status", response->status}, {"body", response->text_or_empty()}});
    }
    co_return Result<void>{};
}

}  // namespace pellora::supabase
