#pragma once

#include "errors/app_error.hpp"
#include "supabase/secret_store.hpp"
#include "tunnel/wireguard/crypto.hpp"
#include "tunnel/wireguard/secret_key.hpp"

#include <string>

// The client's WireGuard key pair: the private key lives in the keyring, made once and reused.
namespace pellora::supabase {

struct WireguardKeypair {
    wireguard::crypto::SecretKey private_key;
    std::string public_key;  // standard base64, 44 characters
};

// X25519 (RFC 7748) public key of `private_key`, in base64.
Result<std::string> wireguard_public_key(const wireguard::crypto::Key& private_key);

// The stored key's base64 text and the decoded bytes are wiped once the key holds them.
Result<WireguardKeypair> get_or_create_wg_keypair(SecretStore& secrets);

}  // namespace pellora::supabase
