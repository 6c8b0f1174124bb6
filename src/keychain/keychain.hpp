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

using TokenPair = std::pair<std::string, std::string>;  // (access token, refresh token)

// The pair rules, for the keyring and for every stand-in of it: both tokens or none, since a lone
// token is useless; the access token is stored first and a failure stops before the refresh token.
template <class Load>
Result<std::optional<TokenPair>> load_token_pair(Load load, std::string_view access_account,
                                                 std::string_view refresh_account) {
    auto access = load(access_account);
    if (!access) return access.error();
    auto refresh = load(refresh_account);
    if (!refresh) return refresh.error();
    if (!*access || !*refresh) return std::optional<TokenPair>{};
    return std::optional<TokenPair>{TokenPair{std::move(**access), std::move(**refresh)}};
}

template <class Store>
Result<void> store_token_pair(Store store, std::string_view access_account, std::string_view access_token,
                              std::string_view refresh_account, std::string_view refresh_token) {
    if (auto stored = store(access_account, access_token); !stored) return stored;
    return store(refresh_account, refresh_token);
}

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
