#pragma once

#include "commands/events.hpp"
#include "desktop/desktop_user.hpp"
#include "errors/app_error.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "supabase/secret_store.hpp"
#include "supabase/supabase_client.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// The sign-in commands (password, sign-up, session restore, refresh, browser sign-in) and the
// token helpers the other commands share. Plain coroutines over the shared objects; the IPC
// dispatch registers them.
namespace pellora::commands {

// The one browser sign-in that may be pending: a new start replaces it, and it lapses after
// `pending_sign_in_lifetime`.
struct PkceState {
    struct Pending {
        std::string code_challenge;
        std::string code_verifier;
        std::chrono::steady_clock::time_point started;
    };
    std::optional<Pending> pending;
};

inline constexpr std::chrono::minutes pending_sign_in_lifetime{10};

// Lets callers that need a refresh at the same time share one request, so that a rotating
// refresh token is never presented twice.
class TokenRefresher {
public:
    using Refresh = std::function<runtime::Task<Result<supabase::RefreshResponse>>()>;

    // Runs `refresh`, which spends `refresh_token`. A caller that arrived while another refresh was
    // under way shares that one's outcome; so does one that still holds a token an earlier refresh
    // already spent successfully (it read the token before the new one was stored): refresh tokens
    // rotate and are single-use, so sending it again would only be refused and sign the user out.
    runtime::Task<Result<supabase::RefreshResponse>> run(std::string refresh_token, Refresh refresh);

    // Callers waiting for a refresh under way; for tests.
    std::size_t waiting() const { return flight_.waiting(); }

private:
    struct Flight {
        std::uint64_t completed = 0;
        Result<supabase::RefreshResponse> outcome = AppError::auth("No refresh token");
        std::optional<std::string> spent_token;  // the token the last successful refresh used
    };
    std::atomic<std::uint64_t> completed_{0};
    runtime::AsyncMutex<Flight> flight_;
};

// Opens a URL in the desktop user's browser; blocking, quick (the opener is not waited for).
using BrowserOpener = std::function<Result<void>(const std::string& url)>;

// xdg-open, run as the invoking desktop user, never as root.
BrowserOpener desktop_browser_opener(desktop::DesktopUser user);

struct AuthContext {
    std::shared_ptr<supabase::SupabaseClient> supabase;
    SharedAppState app_state;
    std::shared_ptr<runtime::AsyncMutex<PkceState>> pkce_state;
    std::shared_ptr<EventSink> events;
    std::shared_ptr<supabase::SecretStore> secrets = std::make_shared<supabase::KeychainSecretStore>();
    std::shared_ptr<TokenRefresher> refresher = std::make_shared<TokenRefresher>();
    BrowserOpener open_browser;
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

runtime::Task<Result<UserProfile>> login(AuthContext context, std::string email, std::string password);
// Fails with Auth "Check your e-mail to confirm your account, then sign in" when the backend
// answers without a session.
runtime::Task<Result<UserProfile>> signup(AuthContext context, std::string email, std::string password);
// Never fails: the restored user, or nullopt.
runtime::Task<std::optional<UserProfile>> get_auth_state(AuthContext context);
runtime::Task<Result<void>> refresh_auth_token(AuthContext context);

runtime::Task<Result<void>> start_oauth_flow(AuthContext context, std::string provider);
runtime::Task<Result<UserProfile>> finish_oauth_flow(AuthContext context, std::string auth_code);

// The in-memory token when there is one, else the keyring's; Auth "Not logged in" otherwise.
runtime::Task<Result<std::string>> get_access_token(AuthContext context);
// New tokens into both stores; yields the new access token. Concurrent calls share one request.
runtime::Task<Result<std::string>> try_refresh_token(AuthContext context);
// "connection-state-changed" with the state's JSON form; a failing sink is ignored.
void emit_connection_state(EventSink& events, const ConnectionState& state);

// True when the backend answered and turned the tokens down (a 4xx on refresh, a refused user
// lookup), as opposed to a request that never got an answer.
bool backend_refused(const AppError& error);

}  // namespace pellora::commands
