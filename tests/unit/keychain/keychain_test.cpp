#include "keychain/keychain.hpp"

#include "secret_service_sandbox.hpp"
#include "session_bus_holder.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <memory>

namespace pellora {
namespace {

using testing_support::SecretServiceSandbox;

class KeychainTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sandbox_ = std::make_unique<SecretServiceSandbox>(testing_support::SandboxOptions{});
        if (sandbox_->failure().empty()) testing_support::hold_session_bus(sandbox_->bus_address());
    }
    static void TearDownTestSuite() { sandbox_.reset(); }

    void SetUp() override {
        ASSERT_EQ(sandbox_->failure(), "");
        for (auto account : {Keychain::access_token_account, Keychain::refresh_token_account,
                             Keychain::wireguard_key_account}) {
            ASSERT_TRUE(Keychain::remove(account).has_value());
        }
    }

    static std::unique_ptr<SecretServiceSandbox> sandbox_;
};

std::unique_ptr<SecretServiceSandbox> KeychainTest::sandbox_;

// Same schema and attributes as the keychain, so the test can plant entries it cannot make itself.
const SecretSchema planted_schema = {
    "org.pellora.client.Secret",
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
};

void plant(const char* account, const char* collection, SecretValue* value) {
    GError* error = nullptr;
    ASSERT_TRUE(secret_service_store_sync(nullptr, &planted_schema,
                                          secret_attributes_build(&planted_schema, "service", "pellora", "account",
                                                                  account, nullptr),
                                          collection, "planted", value, nullptr, &error))
        << (error ? error->message : "");
    secret_value_unref(value);
}

TEST_F(KeychainTest, StoredSecretsReadBackPerAccount) {
    struct Case {
        std::string_view account;
        std::string_view secret;
    };
    constexpr Case cases[] = {
        {"access_token", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig"},
        {"refresh_token", "v1.refresh-ödd-ünïcode ✓"},
        {"wg_private_key", "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="},
    };
    for (const auto& c : cases) ASSERT_TRUE(Keychain::store(c.account, c.secret).has_value()) << c.account;
    for (const auto& c : cases) {
        auto loaded = Keychain::load(c.account);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
        EXPECT_EQ(*loaded, std::optional<std::string>(c.secret)) << c.account;
    }
}

TEST_F(KeychainTest, SecondStoreReplacesTheSecret) {
    ASSERT_TRUE(Keychain::store("wg_private_key", "first").has_value());
    ASSERT_TRUE(Keychain::store("wg_private_key", "second").has_value());
    EXPECT_EQ(*Keychain::load("wg_private_key"), std::optional<std::string>("second"));
    EXPECT_EQ(*Keychain::load("access_token"), std::nullopt);
}

TEST_F(KeychainTest, EmptySecretIsStoredNotAbsent) {
    ASSERT_TRUE(Keychain::store("access_token", "").has_value());
    EXPECT_EQ(*Keychain::load("access_token"), std::optional<std::string>(""));
}

TEST_F(KeychainTest, MissingEntriesAreAbsentAndDeletingThemSucceeds) {
    EXPECT_EQ(*Keychain::load("refresh_token"), std::nullopt);
    EXPECT_TRUE(Keychain::remove("refresh_token").has_value());

    ASSERT_TRUE(Keychain::store("refresh_token", "r").has_value());
    ASSERT_TRUE(Keychain::remove("refresh_token").has_value());
    EXPECT_EQ(*Keychain::load("refresh_token"), std::nullopt);
}

TEST_F(KeychainTest, AuthTokensArePresentOnlyAsAPair) {
    struct Case {
        std::optional<std::string_view> access;
        std::optional<std::string_view> refresh;
        bool pair_expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, false},
        {"a", std::nullopt, false},
        {std::nullopt, "r", false},
        {"a", "r", true},
    };
    for (const auto& c : cases) {
        SetUp();
        if (c.access) {
            ASSERT_TRUE(Keychain::store("access_token", *c.access).has_value());
        }
        if (c.refresh) {
            ASSERT_TRUE(Keychain::store("refresh_token", *c.refresh).has_value());
        }
        auto tokens = Keychain::load_auth_tokens();
        ASSERT_TRUE(tokens.has_value()) << tokens.error().message();
        EXPECT_EQ(tokens->has_value(), c.pair_expected) << c.access.value_or("-") << " " << c.refresh.value_or("-");
    }
}

TEST_F(KeychainTest, StoreAuthTokenWritesBothAccounts) {
    ASSERT_TRUE(Keychain::store_auth_token("new-access", "new-refresh").has_value());
    auto tokens = Keychain::load_auth_tokens();
    ASSERT_TRUE(tokens.has_value() && tokens->has_value());
    EXPECT_EQ(**tokens, (std::pair<std::string, std::string>{"new-access", "new-refresh"}));
}

TEST_F(KeychainTest, UnreadableEntriesAreErrorsNamingTheAccount) {
    // Bytes that are not text, and a second copy of an entry in another collection.
    plant("wg_private_key", SECRET_COLLECTION_DEFAULT,
          secret_value_new("\xff\xfe\x00\x01", 4, "application/octet-stream"));
    ASSERT_TRUE(Keychain::store("access_token", "one").has_value());
    plant("access_token", SECRET_COLLECTION_SESSION, secret_value_new("two", -1, "text/plain"));

    struct Case {
        std::string_view account;
        std::string_view message;
    };
    constexpr Case cases[] = {
        {"wg_private_key", "Keychain error: Failed to load 'wg_private_key' from keychain: "
                           "The stored secret is not valid text"},
        {"access_token", "Keychain error: Failed to load 'access_token' from keychain: "
                         "Several keyring entries match"},
    };
    for (const auto& c : cases) {
        auto loaded = Keychain::load(c.account);
        ASSERT_FALSE(loaded.has_value()) << c.account;
        EXPECT_EQ(loaded.error().kind(), AppError::Kind::Keychain);
        EXPECT_EQ(loaded.error().message(), c.message);
    }
    EXPECT_EQ(Keychain::store("access_token", "three").error().message(),
              "Keychain error: Failed to store 'access_token' in keychain: Several keyring entries match");
    // Deleting clears every copy, which is how a user gets out of the duplicate state.
    ASSERT_TRUE(Keychain::remove("access_token").has_value());
    EXPECT_EQ(*Keychain::load("access_token"), std::nullopt);
}

}  // namespace
}  // namespace pellora
