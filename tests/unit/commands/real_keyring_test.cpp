#include "connection_bench.hpp"
#include "keychain/keychain.hpp"
#include "private_namespaces.hpp"
#include "secret_service_sandbox.hpp"
#include "session_bus_holder.hpp"

#include <gtest/gtest.h>

namespace pellora::commands {
namespace {

using testing::ConnectionBench;

// The desktop keyring on a private session bus: sign-in tokens go in and out of it, and the
// WireGuard key connect makes there is the one the next connect uses.
TEST(RealKeyring, ConnectMakesOneWireGuardKeyAndLogoutKeepsIt) {
    EXPECT_TRUE(testing_support::in_private_namespaces([]() -> std::string {
        testing_support::SecretServiceSandbox sandbox(testing_support::SandboxOptions{});
        if (!sandbox.failure().empty()) return "sandbox: " + sandbox.failure();
        testing_support::hold_session_bus(sandbox.bus_address());
        ConnectionBench bench(true, std::make_shared<supabase::KeychainSecretStore>());

        if (!bench.sign_in()) return "login failed";
        auto tokens = Keychain::load_auth_tokens();
        if (!tokens || !*tokens) return "the tokens are not in the keyring";
        if (!bench.call("connect").ok) return "first connect";
        auto key = Keychain::load(Keychain::wireguard_key_account);
        if (!key || !*key || (*key)->size() != 44) return "no WireGuard key in the keyring";
        if (bench.call("disconnect").text() != "null") return "disconnect";
        if (!bench.call("connect").ok) return "second connect";
        const auto sessions = bench.sessions();
        if (sessions.size() != 2 || sessions[0]["client_public_key"] != sessions[1]["client_public_key"]) {
            return "the second connect used another key: " + sessions.dump();
        }
        if (sessions[0]["status"] != "terminated" || sessions[1]["status"] != "active") return "session states";

        if (bench.call("logout").text() != "null") return "logout";
        tokens = Keychain::load_auth_tokens();
        if (!tokens || *tokens) return "tokens survived logout";
        if (Keychain::load(Keychain::access_token_account).value() || Keychain::load(Keychain::refresh_token_account).value()) {
            return "a token entry survived logout";
        }
        if (Keychain::load(Keychain::wireguard_key_account).value() != *key) return "logout touched the WireGuard key";
        if (bench.call("get_auth_state").text() != "null") return "still signed in";
        return "";
    }));
}

}  // namespace
}  // namespace pellora::commands
