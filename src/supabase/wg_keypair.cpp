#include "supabase/wg_keypair.hpp"

#include "supabase/base64.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace pellora::supabase {

namespace crypto = wireguard::crypto;

Result<std::string> wireguard_public_key(const crypto::Key& private_key) {
    crypto::Key public_key{};
    if (!crypto::x25519_public_key(private_key, public_key)) return AppError::other("X25519 key derivation failed");
    return base64_encode(public_key);
}

namespace {

void wipe_text(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

// The stored base64 text into `key`; the text and the decoded bytes are wiped on every path.
Result<void> decode_stored_key(std::string& text, crypto::SecretKey& key) {
    auto bytes = base64_decode(text);
    wipe_text(text);
    if (!bytes) return AppError::other(fmt::format("Invalid stored WG key: {}", bytes.error()));
    const bool fits = bytes->size() == crypto::key_size;
    if (fits) std::copy(bytes->begin(), bytes->end(), key.writable().begin());
    crypto::wipe(*bytes);
    if (!fits) return AppError::other("Stored WG key is not 32 bytes");
    return {};
}

}  // namespace

Result<WireguardKeypair> get_or_create_wg_keypair(SecretStore& secrets) {
    auto stored = secrets.load(wireguard_key_account);
    if (!stored) return stored.error();
    WireguardKeypair pair;
    const bool created = !*stored;
    if (*stored) {
        if (auto decoded = decode_stored_key(**stored, pair.private_key); !decoded) return decoded.error();
    } else {
        const auto key = pair.private_key.writable();
        if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
            return AppError::other("the system's random generator failed");
        }
    }
    auto public_key = wireguard_public_key(pair.private_key.bytes());
    if (!public_key) return public_key.error();
    pair.public_key = std::move(*public_key);
    if (created) {
        std::string text = base64_encode(pair.private_key.bytes());
        auto saved = secrets.store(wireguard_key_account, text);
        wipe_text(text);
        if (!saved) return saved.error();
    }
    return pair;
}

}  // namespace pellora::supabase
