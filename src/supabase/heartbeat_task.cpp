#include "supabase/heartbeat_task.hpp"

#include "logging/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pellora::supabase {
namespace {

const logging::Logger log{"commands"};

struct Snapshot {
    bool current = false;  // connected, and to this session
    std::optional<std::string> access_token;
};

runtime::Task<Snapshot> look(const SharedAppState& app_state, const Uuid& session_id) {
    auto state = co_await app_state->read();
    Snapshot snapshot;
    snapshot.current = state->connection_state.kind() == ConnectionState::Kind::Connected &&
                       state->connection_info && state->connection_info->session_id == session_id;
    snapshot.access_token = state->access_token;
    co_return snapshot;
}

}  // namespace

runtime::Task<void> run_session_heartbeat(std::shared_ptr<SupabaseClient> supabase, SharedAppState app_state,
                                          Uuid session_id, std::chrono::milliseconds interval) {
    std::optional<std::string> first_token;
    {
        auto state = co_await app_state->read();
        first_token = state->access_token;
    }
    if (first_token) (void)co_await supabase->session_heartbeat(*first_token, session_id);

    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        timer.expires_after(interval);
        co_await timer.async_wait(boost::asio::use_awaitable);
        Snapshot snapshot = co_await look(app_state, session_id);
        // A later connection has its own task; this one would only report an ended session.
        if (!snapshot.current) {
            log.debug("Heartbeat loop exiting — no longer connected");
            co_return;
        }
        if (!snapshot.access_token) continue;
        auto reported = co_await supabase->session_heartbeat(*snapshot.access_token, session_id);
        if (!reported) log.warn("Session heartbeat failed", {{"error", reported.error().message()}});
    }
}

}  // namespace pellora::supabase
