#include "keychain/keychain.hpp"

#include "secret_service_sandbox.hpp"
#include "session_bus_holder.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

namespace pellora {
namespace {

void lock_default_collection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(service, nullptr);
    SecretCollection* collection = secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE,
                                                                    nullptr, &error);
    ASSERT_NE(collection, nullptr) << (error ? error->message : "no default collection");
    GList* objects = g_list_append(nullptr, collection);
    ASSERT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);
}

// The case that must never read as "absent": connect would mint a new WireGuard key over the user's.
TEST(KeychainLockedTest, LockedEntryIsAnErrorForEveryOperation) {
    testing_support::SecretServiceSandbox sandbox{testing_support::SandboxOptions{}};
    ASSERT_EQ(sandbox.failure(), "");
    testing_support::hold_session_bus(sandbox.bus_address());

    ASSERT_TRUE(Keychain::store("wg_private_key", "the user's key").has_value());
    ASSERT_TRUE(Keychain::store("access_token", "a").has_value());
    lock_default_collection();

    const std::string locked = "The keyring holding the entry is locked";
    EXPECT_EQ(Keychain::load("wg_private_key").error().message(),
              "Keychain error: Failed to load 'wg_private_key' from keychain: " + locked);
    EXPECT_EQ(Keychain::store("wg_private_key", "a new key").error().message(),
              "Keychain error: Failed to store 'wg_private_key' in keychain: " + locked);
    EXPECT_EQ(Keychain::remove("wg_private_key").error().message(),
              "Keychain error: Failed to delete 'wg_private_key' from keychain: " + locked);
    EXPECT_EQ(Keychain::load_auth_tokens().error().message(),
              "Keychain error: Failed to load 'access_token' from keychain: " + locked);
    // A new entry cannot go into the locked collection either; the store says why in its own words.
    EXPECT_EQ(Keychain::store("refresh_token", "r").error().message(),
              "Keychain error: Failed to store 'refresh_token' in keychain: "
              "Cannot create an item in a locked collection");
}

}  // namespace
}  // namespace pellora
