#include "supabase/secret_store.hpp"

#include "keychain/keychain.hpp"

namespace pellora::supabase {

Result<std::optional<std::pair<std::string, std::string>>> SecretStore::load_auth_tokens() {
    auto access = load(access_token_account);
    if (!access) return access.error();
    auto refresh = load(refresh_token_account);
    if (!refresh) return refresh.error();
    if (!*access || !*refresh) return std::optional<std::pair<std::string, std::string>>{};
    return std::optional{std::pair{std::move(**access), std::move(**refresh)}};
}

Result<void> SecretStore::store_auth_token(std::string_view access_token, std::string_view refresh_token) {
    if (auto stored = store(access_token_account, access_token); !stored) return stored;
    return store(refresh_token_account, refresh_token);
}

Result<std::optional<std::string>> KeychainSecretStore::load(std::string_view account) { return Keychain::load(account); }

Result<void> KeychainSecretStore::store(std::string_view account, std::string_view secret) {
    return Keychain::store(account, secret);
}

Result<void> KeychainSecretStore::remove(std::string_view account) { return Keychain::remove(account); }

}  // namespace pellora::supabase
