#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

// Thin wrappers over OpenSSL 3: the only place that talks to libcrypto.
namespace pellora::wireguard::crypto {

inline constexpr std::size_t key_size = 32;
inline constexpr std::size_t hash_size = 32;
inline constexpr std::size_t tag_size = 16;
inline constexpr std::size_t mac_size = 16;
inline constexpr std::size_t xnonce_size = 24;

using Key = std::array<std::uint8_t, key_size>;
using Hash = std::array<std::uint8_t, hash_size>;
using Mac = std::array<std::uint8_t, mac_size>;
using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

void wipe(MutableBytes bytes) noexcept;
bool equal(Bytes a, Bytes b) noexcept;  // constant time; false when the sizes differ
// Aborts when the generator fails: continuing would reuse ephemeral keys and indices.
void random_bytes(MutableBytes out) noexcept;
std::uint32_t random_u32() noexcept;

Key x25519_generate_private() noexcept;
bool x25519_public_key(const Key& private_key, Key& public_key) noexcept;
// False when the peer's point gives the all-zero secret (a low-order point).
bool x25519(const Key& private_key, const Key& peer_public_key, Key& shared) noexcept;

Hash blake2s(std::initializer_list<Bytes> parts) noexcept;
// Keyed BLAKE2s with a 16-byte output; key up to 32 bytes.
Mac keyed_blake2s_16(Bytes key, Bytes data) noexcept;
Hash hmac_blake2s(Bytes key, std::initializer_list<Bytes> parts) noexcept;

// One-shot ChaCha20-Poly1305 with a full 12-byte nonce.
bool chacha20_poly1305_seal(const Key& key, std::span<const std::uint8_t, 12> nonce, Bytes plaintext, Bytes aad,
                            MutableBytes out) noexcept;
bool chacha20_poly1305_open(const Key& key, std::span<const std::uint8_t, 12> nonce, Bytes sealed, Bytes aad,
                            MutableBytes out) noexcept;

// One-shot ChaCha20-Poly1305 with the nonce 0^32 || le64(counter), as the handshake uses it.
// `out` holds plaintext.size() + tag_size bytes.
bool aead_seal(const Key& key, std::uint64_t counter, Bytes plaintext, Bytes aad, MutableBytes out) noexcept;
// `out` holds sealed.size() - tag_size bytes.
bool aead_open(const Key& key, std::uint64_t counter, Bytes sealed, Bytes aad, MutableBytes out) noexcept;

// The ChaCha20 core without the final addition, over the key and the first 16 nonce bytes.
Key hchacha20(const Key& key, std::span<const std::uint8_t, 16> nonce) noexcept;
bool xaead_seal(const Key& key, std::span<const std::uint8_t, xnonce_size> nonce, Bytes plaintext, Bytes aad,
                MutableBytes out) noexcept;
bool xaead_open(const Key& key, std::span<const std::uint8_t, xnonce_size> nonce, Bytes sealed, Bytes aad,
                MutableBytes out) noexcept;

// One ChaCha20-Poly1305 context for one key and one direction: set up once, then per packet only the
// nonce changes, so the data path neither allocates nor looks up the cipher.
class TransportCipher {
public:
    enum class Direction { Seal, Open };

    TransportCipher() = default;
    TransportCipher(const Key& key, Direction direction) noexcept;
    TransportCipher(TransportCipher&& other) noexcept;
    TransportCipher& operator=(TransportCipher&& other) noexcept;
    TransportCipher(const TransportCipher&) = delete;
    TransportCipher& operator=(const TransportCipher&) = delete;
    ~TransportCipher();

    bool valid() const noexcept { return ctx_ != nullptr; }
    // Encrypts plaintext followed by `zero_padding` zero bytes; `out` holds all of it plus the tag.
    bool seal(std::uint64_t counter, Bytes plaintext, std::size_t zero_padding, MutableBytes out) noexcept;
    // `sealed` ends with the tag; `out` holds sealed.size() - tag_size bytes.
    bool open(std::uint64_t counter, Bytes sealed, MutableBytes out) noexcept;

private:
    void* ctx_ = nullptr;  // EVP_CIPHER_CTX, kept opaque so OpenSSL stays out of this header
};

}  // namespace pellora::wireguard::crypto
