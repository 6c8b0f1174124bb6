#include "keychain/keychain.hpp"

#include "secret_service_sandbox.hpp"
#include "session_bus_holder.hpp"

#include <gtest/gtest.h>

namespace pellora {
namespace {

TEST(KeychainUnavailableTest, NoSecretServiceOnTheBusFailsEveryOperation) {
    testing_support::SecretServiceSandbox sandbox{testing_support::SandboxOptions{.with_keyring = false}};
    ASSERT_EQ(sandbox.failure(), "");
    testing_support::hold_session_bus(sandbox.bus_address());

    const std::string reason = "The name org.freedesktop.secrets was not provided by any .service files";
    EXPECT_EQ(Keychain::load("access_token").error().message(),
              "Keychain error: Failed to load 'access_token' from keychain: " + reason);
    EXPECT_EQ(Keychain::store("wg_private_key", "k").error().message(),
              "Keychain error: Failed to store 'wg_private_key' in keychain: " + reason);
    EXPECT_EQ(Keychain::remove("refresh_token").error().message(),
              "Keychain error: Failed to delete 'refresh_token' from keychain: " + reason);
    EXPECT_EQ(Keychain::load_auth_tokens().error().message(),
              "Keychain error: Failed to load 'access_token' from keychain: " + reason);
    EXPECT_EQ(Keychain::store_auth_token("a", "r").error().message(),
              "Keychain error: Failed to store 'access_token' in keychain: " + reason);
}

}  // namespace
}  // namespace pellora
