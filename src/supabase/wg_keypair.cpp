#include "supabase/wg_keypair.hpp"

#include "supabase/base64.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

namespace pellora::supabase {

namespace crypto = wireguard::crypto;

Result<std::string> wireguard_public_key(const crypto::Key& private_key) {
    crypto::Key public_key{};
    if (!crypto::x25519_public_key(private_key, public_key)) return AppError::other("X25519 key derivation failed");
    return base64_encode(public_key);
}

Result<WireguardKeypair> get_or_create_wg_keypair(SecretStore& secrets) {
    auto stored = secrets.load(wireguard_key_account);
    if (!stored) return stored.error();
    WireguardKeypair pair;
    if (*stored) {
        auto bytes = base64_decode(**stored);
        if (!bytes) return AppError::other(fmt::format("Invalid stored WG key: {}", bytes.error()));
        if (bytes->size() != pair.private_key.size()) return AppError::other("Stored WG key is not 32 bytes");
        std::copy(bytes->begin(), bytes->end(), pair.private_key.begin());
    } else {
        if (RAND_bytes(pair.private_key.data(), static_cast<int>(pair.private_key.size())) != 1) {
            return AppError::other("the system's random generator failed");
        }
    }
    auto public_key = wireguard_public_key(pair.private_key);
    if (!public_key) return public_key.error();
    pair.public_key = std::move(*public_key);
    if (!*stored) {
        if (auto saved = secrets.store(wireguard_key_account, base64_encode(pair.private_key)); !saved) return saved.error();
    }
    return pair;
}

}  // namespace pellora::supabase
