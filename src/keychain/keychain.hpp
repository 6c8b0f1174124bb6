#pragma once

#include "errors/app_error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The three secrets in the desktop's Secret Service (service "pellora"). Every call is a blocking
// exchange over the session bus; nothing is kept between calls and no secret is ever logged.
// A locked entry or collection is an error, never "absent": callers that see absent mint new keys.
namespace pellora {

class Keychain {
public:
    static constexpr std::string_view service = "pellora";
    static constexpr std::string_view access_token_account = "access_token";
    static constexpr std::string_view refresh_token_account = "refresh_token";
    static constexpr std::string_view wireguard_key_account = "wg_private_key";

    // Absent when the store holds no entry for the account.
    static Result<std::optional<std::string>> load(std::string_view account);
    // Creates the entry or replaces its secret.
    static Result<void> store(std::string_view account, std::string_view secret);
    // Deleting a missing entry succeeds. (`delete` is a keyword in C++.)
    static Result<void> remove(std::string_view account);

    // (access token, refresh token); absent unless both are stored.
    static Result<std::optional<std::pair<std::string, std::string>>> load_auth_tokens();
    // Access token first; a failure stops before the refresh token.
    static Result<void> store_auth_token(std::string_view access_token, std::string_view refresh_token);
};

}  // namespace pellora
