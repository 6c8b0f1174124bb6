#include "supabase/secret_store.hpp"

#include "keychain/keychain.hpp"

namespace pellora::supabase {

Result<std::optional<std::pair<std::string, std::string>>> SecretStore::load_auth_tokens() {
    return load_token_pair([this](std::string_view account) { return load(account); }, access_token_account,
                           refresh_token_account);
}

Result<void> SecretStore::store_auth_token(std::string_view access_token, std::string_view refresh_token) {
    return store_token_pair([this](std::string_view account, std::string_view secret) { return store(account, secret); },
                            access_token_account, access_token, refresh_token_account, refresh_token);
}

Result<std::optional<std::string>> KeychainSecretStore::load(std::string_view account) { return Keychain::load(account); }

Result<void> KeychainSecretStore::store(std::string_view account, std::string_view secret) {
    return Keychain::store(account, secret);
}

Result<void> KeychainSecretStore::remove(std::string_view account) { return Keychain::remove(account); }

}  // namespace pellora::supabase
