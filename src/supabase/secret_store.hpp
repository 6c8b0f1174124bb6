#pragma once

#include "errors/app_error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The keyring as the sign-in and connect routines use it. The desktop keyring in the program; a
// stand-in in tests that need a keyring which fails on cue.
namespace pellora::supabase {

class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual Result<std::optional<std::string>> load(std::string_view account) = 0;
    virtual Result<void> store(std::string_view account, std::string_view secret) = 0;
    virtual Result<void> remove(std::string_view account) = 0;

    // Both tokens or none: a lone token is useless.
    Result<std::optional<std::pair<std::string, std::string>>> load_auth_tokens();
    // Access token first; a failure stops before the refresh token.
    Result<void> store_auth_token(std::string_view access_token, std::string_view refresh_token);
};

// The desktop's Secret Service through Keychain.
class KeychainSecretStore final : public SecretStore {
public:
    Result<std::optional<std::string>> load(std::string_view account) override;
    Result<void> store(std::string_view account, std::string_view secret) override;
    Result<void> remove(std::string_view account) override;
};

inline constexpr std::string_view access_token_account = "access_token";
inline constexpr std::string_view refresh_token_account = "refresh_token";
inline constexpr std::string_view wireguard_key_account = "wg_private_key";

}  // namespace pellora::supabase
