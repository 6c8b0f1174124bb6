#include "commands/auth_commands.hpp"

#include "commands/session_events.hpp"

#include "desktop/desktop_user_runner.hpp"
#include "json/writer.hpp"
#include "logging/log.hpp"

namespace pellora::commands {
namespace {

const logging::Logger log{"commands"};

using supabase::RefreshResponse;
using Refreshed = Result<RefreshResponse>;

// Failures are not reported: the in-memory copies still carry the session.
void store_renewed_tokens(supabase::SecretStore& secrets, const RefreshResponse& tokens) {
    (void)secrets.store_auth_token(tokens.access_token, tokens.refresh_token);
}

void delete_stored_tokens(supabase::SecretStore& secrets) {
    if (secrets.remove(supabase::access_token_account)) (void)secrets.remove(supabase::refresh_token_account);
}

// The shared flight: one refresh request plus its keyring writes.
runtime::Task<Refreshed> refresh_and_store(AuthContext context, std::string refresh_token) {
    auto renewed = co_await context.supabase->refresh_token(std::move(refresh_token));
    if (renewed) store_renewed_tokens(*context.secrets, *renewed);
    co_return renewed;
}

runtime::Task<void> sign_in(const AuthContext& context, const UserProfile& user, std::string access_token,
                            std::string refresh_token) {
    auto state = co_await context.app_state->write();
    state->user = user;
    state->access_token = std::move(access_token);
    state->refresh_token = std::move(refresh_token);
}

runtime::Task<Result<UserProfile>> store_session(AuthContext context, supabase::AuthResponse session) {
    if (auto stored = context.secrets->store_auth_token(session.access_token, session.refresh_token); !stored) {
        co_return stored.error();
    }
    UserProfile user = session.user.to_profile();
    co_await sign_in(context, user, std::move(session.access_token), std::move(session.refresh_token));
    co_return user;
}

}  // namespace

runtime::Task<Result<RefreshResponse>> TokenRefresher::run(std::string refresh_token, Refresh refresh) {
    const std::uint64_t seen = completed_.load();
    auto flight = co_await flight_.lock();
    if (flight->completed != seen) co_return flight->outcome;  // finished while we waited: share it
    if (flight->spent_token == refresh_token && flight->outcome) co_return flight->outcome;
    flight->outcome = co_await refresh();
    if (flight->outcome) flight->spent_token = std::move(refresh_token);
    completed_.store(++flight->completed);
    co_return flight->outcome;
}

BrowserOpener desktop_browser_opener(desktop::DesktopUser user) {
    return [user = std::move(user)](const std::string& url) -> Result<void> {
        auto started = desktop::start_as_desktop_user(user, "xdg-open", {url});
        if (!started) return AppError::other(started.error().message());
        return {};
    };
}

bool backend_refused(const AppError& error) {
    if (error.kind() == AppError::Kind::Unauthorized) return true;
    if (error.kind() != AppError::Kind::Auth) return false;
    const std::string& text = error.payload();
    return text.starts_with("Token refresh failed (4") || text == "Invalid or expired token" || text == "No refresh token";
}

void emit_connection_state(EventSink& events, const ConnectionState& state) {
    try {
        events.emit("connection-state-changed", nlohmann::json::parse(json::OrderedJson(state).dump()));
    } catch (const std::exception&) {
        // A lost event never fails the command that sent it.
    }
}

runtime::Task<Result<std::string>> get_access_token(AuthContext context) {
    {
        auto state = co_await context.app_state->read();
        if (state->access_token) co_return *state->access_token;
    }
    auto pair = context.secrets->load_auth_tokens();
    if (pair && *pair) co_return std::move((*pair)->first);
    if (!pair) log.warn(fmt::format("Keychain load failed, falling back to memory: {}", pair.error().message()));
    co_return AppError::auth("Not logged in");
}

runtime::Task<Result<std::string>> try_refresh_token(AuthContext context) {
    std::optional<std::string> refresh_token;
    {
        auto state = co_await context.app_state->read();
        refresh_token = state->refresh_token;
    }
    if (!refresh_token) {
        auto pair = context.secrets->load_auth_tokens();
        if (pair && *pair) refresh_token = std::move((*pair)->second);
    }
    if (!refresh_token) co_return AppError::auth("No refresh token");
    // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
    TokenRefresher::Refresh refresh = [context, token = *refresh_token]() {
        return refresh_and_store(context, token);
    };
    auto renewed = co_await context.refresher->run(std::move(*refresh_token), std::move(refresh));
    if (!renewed) co_return renewed.error();
    {
        auto state = co_await context.app_state->write();
        state->access_token = renewed->access_token;
        state->refresh_token = renewed->refresh_token;
    }
    co_return renewed->access_token;
}

runtime::Task<Result<UserProfile>> login(AuthContext context, std::string email, std::string password) {
    auto session = co_await context.supabase->login(std::move(email), std::move(password));
    if (!session) co_return session.error();
    co_return co_await store_session(context, std::move(*session));
}

runtime::Task<Result<UserProfile>> signup(AuthContext context, std::string email, std::string password) {
    auto session = co_await context.supabase->signup(std::move(email), std::move(password));
    if (!session) co_return session.error();
    // With e-mail confirmation on, the answer carries no session: nothing to sign in with yet.
    if (session->access_token.empty() || session->refresh_token.empty()) {
        co_return AppError::auth("Check your e-mail to confirm your account, then sign in");
    }
    co_return co_await store_session(context, std::move(*session));
}

runtime::Task<std::optional<UserProfile>> get_auth_state(AuthContext context) {
    {
        auto state = co_await context.app_state->read();
        if (state->user) co_return state->user;
    }
    auto pair = context.secrets->load_auth_tokens();
    if (!pair || !*pair) co_return std::nullopt;
    auto [access_token, refresh_token] = std::move(**pair);

    auto user = co_await context.supabase->get_user(access_token);
    if (!user) {
        TokenRefresher::Refresh refresh = [context, token = refresh_token]() { return refresh_and_store(context, token); };
        auto renewed = co_await context.refresher->run(refresh_token, std::move(refresh));
        // Only a refusal ends the stored session; offline, it waits for the next start.
        if (!renewed) {
            if (backend_refused(renewed.error())) delete_stored_tokens(*context.secrets);
            co_return std::nullopt;
        }
        access_token = renewed->access_token;
        refresh_token = renewed->refresh_token;
        user = co_await context.supabase->get_user(access_token);
        if (!user) {
            if (backend_refused(user.error())) delete_stored_tokens(*context.secrets);
            co_return std::nullopt;
        }
    }
    UserProfile profile = user->to_profile();
    co_await sign_in(context, profile, std::move(access_token), std::move(refresh_token));
    co_return profile;
}

runtime::Task<Result<void>> refresh_auth_token(AuthContext context) {
    auto access_token = co_await try_refresh_token(context);
    if (!access_token) {
        if (!backend_refused(access_token.error())) co_return access_token.error();
        emit_force_logout(*context.events);
        co_return AppError::unauthorized();
    }
    auto user = co_await context.supabase->get_user(*access_token);
    if (!user) {
        if (!backend_refused(user.error())) co_return user.error();
        emit_force_logout(*context.events);
        co_return AppError::unauthorized();
    }
    auto state = co_await context.app_state->write();
    state->user = user->to_profile();
    co_return Result<void>{};
}

runtime::Task<Result<void>> start_oauth_flow(AuthContext context, std::string provider) {
    auto authorization = context.supabase->generate_pkce_oauth_url(provider);
    if (!authorization) co_return authorization.error();
    {
        auto pending = co_await context.pkce_state->lock();
        pending->pending = PkceState::Pending{authorization->code_challenge, authorization->code_verifier, context.clock()};
    }
    // Opened without the lock: a slow browser start must not hold up the deep link's return.
    if (auto opened = context.open_browser(authorization->url); !opened) {
        log.error(fmt::format("Failed to open system browser: {}", opened.error().message()));
        co_return AppError::other("Failed to open default web browser");
    }
    co_return Result<void>{};
}

runtime::Task<Result<UserProfile>> finish_oauth_flow(AuthContext context, std::string auth_code) {
    std::optional<std::string> verifier;
    {
        auto pending = co_await context.pkce_state->lock();
        if (pending->pending && context.clock() - pending->pending->started <= pending_sign_in_lifetime) {
            verifier = std::move(pending->pending->code_verifier);
        }
        pending->pending.reset();
    }
    if (!verifier) co_return AppError::auth("OAuth session expired or invalid");
    auto session = co_await context.supabase->exchange_pkce_code(std::move(auth_code), std::move(*verifier));
    if (!session) co_return session.error();
    if (auto stored = context.secrets->store_auth_token(session->access_token, session->refresh_token); !stored) {
        co_return stored.error();
    }
    UserProfile user = session->user.to_profile();
    co_await sign_in(context, user, std::move(session->access_token), std::move(session->refresh_token));
    co_return user;
}

}  // namespace pellora::commands
