#include "tunnel/wireguard/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace pellora::wireguard::crypto {
namespace {

using Nonce12 = std::array<std::uint8_t, 12>;

Nonce12 counter_nonce(std::uint64_t counter) {
    Nonce12 nonce{};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return nonce;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct MacCtxFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

int as_int(std::size_t n) { return static_cast<int>(n); }

bool seal_with_nonce(const Key& key, const Nonce12& nonce, Bytes plaintext, Bytes aad, MutableBytes out) {
    if (out.size() < plaintext.size() + tag_size) return false;
    CipherCtx ctx{EVP_CIPHER_CTX_new()};
    int n = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1 &&
              (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), as_int(aad.size())) == 1) &&
              (plaintext.empty() ||
               EVP_EncryptUpdate(ctx.get(), out.data(), &n, plaintext.data(), as_int(plaintext.size())) == 1) &&
              EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, tag_size, out.data() + plaintext.size()) == 1;
    return ok;
}

bool open_with_nonce(const Key& key, const Nonce12& nonce, Bytes sealed, Bytes aad, MutableBytes out) {
    if (sealed.size() < tag_size || out.size() < sealed.size() - tag_size) return false;
    const std::size_t length = sealed.size() - tag_size;
    Mac tag;
    std::memcpy(tag.data(), sealed.data() + length, tag_size);
    CipherCtx ctx{EVP_CIPHER_CTX_new()};
    int n = 0;
    const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1 &&
                    (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), as_int(aad.size())) == 1) &&
                    (length == 0 || EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data(), as_int(length)) == 1) &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, tag_size, tag.data()) == 1 &&
                    EVP_DecryptFinal_ex(ctx.get(), out.data() + length, &n) == 1;
    if (!ok) wipe(out.first(length));
    return ok;
}

Pkey x25519_private(const Key& private_key) {
    return Pkey{EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size())};
}

std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void quarter_round(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d) {
    s[a] += s[b]; s[d] ^= s[a]; s[d] = rotl(s[d], 16);
    s[c] += s[d]; s[b] ^= s[c]; s[b] = rotl(s[b], 12);
    s[a] += s[b]; s[d] ^= s[a]; s[d] = rotl(s[d], 8);
    s[c] += s[d]; s[b] ^= s[c]; s[b] = rotl(s[b], 7);
}

std::array<std::uint8_t, 12> xnonce_tail(std::span<const std::uint8_t, xnonce_size> nonce) {
    std::array<std::uint8_t, 12> tail{};
    std::memcpy(tail.data() + 4, nonce.data() + 16, 8);
    return tail;
}

}  // namespace

void wipe(MutableBytes bytes) noexcept {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

bool equal(Bytes a, Bytes b) noexcept {
    return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

void random_bytes(MutableBytes out) noexcept {
    if (RAND_bytes(out.data(), as_int(out.size())) != 1) std::abort();
}

std::uint32_t random_u32() noexcept {
    std::array<std::uint8_t, 4> bytes;
    random_bytes(bytes);
    return load_le32(bytes.data());
}

Key x25519_generate_private() noexcept {
    Key key;
    random_bytes(key);
    return key;  // X25519 clamps on use, so any 32 random bytes are a valid private key
}

bool x25519_public_key(const Key& private_key, Key& public_key) noexcept {
    const Pkey key = x25519_private(private_key);
    std::size_t length = public_key.size();
    return key && EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) == 1 && length == key_size;
}

bool x25519(const Key& private_key, const Key& peer_public_key, Key& shared) noexcept {
    const Pkey ours = x25519_private(private_key);
    const Pkey theirs{EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), key_size)};
    if (!ours || !theirs) return false;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx{EVP_PKEY_CTX_new(ours.get(), nullptr),
                                                                      &EVP_PKEY_CTX_free};
    std::size_t length = shared.size();
    // OpenSSL itself refuses an all-zero result, which is exactly the low-order point check we want.
    const bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) == 1 &&
                    EVP_PKEY_derive(ctx.get(), shared.data(), &length) == 1 && length == key_size;
    if (!ok) wipe(shared);
    return ok;
}

Hash blake2s(std::initializer_list<Bytes> parts) noexcept {
    Hash out{};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    unsigned int length = 0;
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr) == 1;
    for (const Bytes part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &length) == 1;
    if (!ok) std::abort();  // only a broken libcrypto gets here
    return out;
}

namespace {

// A fetch is a locked lookup by name, and a handshake message under load takes several MACs, so
// each algorithm is fetched once and kept, unchanged, for the life of the process.
EVP_MAC* fetched_mac(const char* algorithm) {
    static EVP_MAC* const blake2s = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return std::strcmp(algorithm, "HMAC") == 0 ? hmac : blake2s;
}

template <std::size_t N>
std::array<std::uint8_t, N> compute_mac(const char* algorithm, const OSSL_PARAM* params, Bytes key,
                                        std::initializer_list<Bytes> parts) {
    std::array<std::uint8_t, N> out{};
    EVP_MAC* const mac = fetched_mac(algorithm);
    const std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx{mac ? EVP_MAC_CTX_new(mac) : nullptr};
    std::size_t length = 0;
    bool ok = ctx && EVP_MAC_init(ctx.get(), key.data(), key.size(), params) == 1;
    for (const Bytes part : parts) ok = ok && EVP_MAC_update(ctx.get(), part.data(), part.size()) == 1;
    ok = ok && EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) == 1 && length == N;
    if (!ok) std::abort();
    return out;
}

}  // namespace

Mac keyed_blake2s_16(Bytes key, Bytes data) noexcept {
    std::size_t size = mac_size;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
    return compute_mac<mac_size>("BLAKE2SMAC", params, key, {data});
}

Hash hmac_blake2s(Bytes key, std::initializer_list<Bytes> parts) noexcept {
    char digest[] = "BLAKE2S-256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    return compute_mac<hash_size>("HMAC", params, key, parts);
}

bool chacha20_poly1305_seal(const Key& key, std::span<const std::uint8_t, 12> nonce, Bytes plaintext, Bytes aad,
                            MutableBytes out) noexcept {
    Nonce12 n;
    std::memcpy(n.data(), nonce.data(), n.size());
    return seal_with_nonce(key, n, plaintext, aad, out);
}

bool chacha20_poly1305_open(const Key& key, std::span<const std::uint8_t, 12> nonce, Bytes sealed, Bytes aad,
                            MutableBytes out) noexcept {
    Nonce12 n;
    std::memcpy(n.data(), nonce.data(), n.size());
    return open_with_nonce(key, n, sealed, aad, out);
}

bool aead_seal(const Key& key, std::uint64_t counter, Bytes plaintext, Bytes aad, MutableBytes out) noexcept {
    return seal_with_nonce(key, counter_nonce(counter), plaintext, aad, out);
}

bool aead_open(const Key& key, std::uint64_t counter, Bytes sealed, Bytes aad, MutableBytes out) noexcept {
    return open_with_nonce(key, counter_nonce(counter), sealed, aad, out);
}

Key hchacha20(const Key& key, std::span<const std::uint8_t, 16> nonce) noexcept {
    std::array<std::uint32_t, 16> s{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) s[4 + i] = load_le32(key.data() + 4 * i);
    for (int i = 0; i < 4; ++i) s[12 + i] = load_le32(nonce.data() + 4 * i);
    for (int round = 0; round < 10; ++round) {
        quarter_round(s, 0, 4, 8, 12);
        quarter_round(s, 1, 5, 9, 13);
        quarter_round(s, 2, 6, 10, 14);
        quarter_round(s, 3, 7, 11, 15);
        quarter_round(s, 0, 5, 10, 15);
        quarter_round(s, 1, 6, 11, 12);
        quarter_round(s, 2, 7, 8, 13);
        quarter_round(s, 3, 4, 9, 14);
    }
    Key out;
    const int picked[8] = {0, 1, 2, 3, 12, 13, 14, 15};
    for (int i = 0; i < 8; ++i) {
        for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(s[picked[i]] >> (8 * b));
    }
    wipe({reinterpret_cast<std::uint8_t*>(s.data()), sizeof(s)});
    return out;
}

bool xaead_seal(const Key& key, std::span<const std::uint8_t, xnonce_size> nonce, Bytes plaintext, Bytes aad,
                MutableBytes out) noexcept {
    Key subkey = hchacha20(key, nonce.first<16>());
    const bool ok = seal_with_nonce(subkey, xnonce_tail(nonce), plaintext, aad, out);
    wipe(subkey);
    return ok;
}

bool xaead_open(const Key& key, std::span<const std::uint8_t, xnonce_size> nonce, Bytes sealed, Bytes aad,
                MutableBytes out) noexcept {
    Key subkey = hchacha20(key, nonce.first<16>());
    const bool ok = open_with_nonce(subkey, xnonce_tail(nonce), sealed, aad, out);
    wipe(subkey);
    return ok;
}

TransportCipher::TransportCipher(const Key& key, Direction direction) noexcept {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const int encrypt = direction == Direction::Seal ? 1 : 0;
    if (ctx && EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), counter_nonce(0).data(), encrypt) == 1) {
        ctx_ = ctx;
    } else {
        EVP_CIPHER_CTX_free(ctx);
    }
}

TransportCipher::TransportCipher(TransportCipher&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

TransportCipher& TransportCipher::operator=(TransportCipher&& other) noexcept {
    if (this != &other) {
        EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
        ctx_ = other.ctx_;
        other.ctx_ = nullptr;
    }
    return *this;
}

// EVP_CIPHER_CTX_free cleanses the key schedule.
TransportCipher::~TransportCipher() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

bool TransportCipher::seal(std::uint64_t counter, Bytes plaintext, std::size_t zero_padding, MutableBytes out) noexcept {
    static constexpr std::uint8_t zeros[16] = {};
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
    const std::size_t length = plaintext.size() + zero_padding;
    if (!ctx || zero_padding > sizeof(zeros) || out.size() < length + tag_size) return false;
    const Nonce12 nonce = counter_nonce(counter);
    int n = 0;
    // One update over a padded copy beats a second update for the padding: every update call
    // goes through the provider's parameter plumbing.
    if (zero_padding != 0) {
        if (plaintext.data() != out.data() && !plaintext.empty()) std::memmove(out.data(), plaintext.data(), plaintext.size());
        std::memcpy(out.data() + plaintext.size(), zeros, zero_padding);
        plaintext = {out.data(), length};
    }
    return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
           (length == 0 || EVP_EncryptUpdate(ctx, out.data(), &n, plaintext.data(), as_int(length)) == 1) &&
           EVP_EncryptFinal_ex(ctx, out.data() + length, &n) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, tag_size, out.data() + length) == 1;
}

bool TransportCipher::open(std::uint64_t counter, Bytes sealed, MutableBytes out) noexcept {
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
    if (!ctx || sealed.size() < tag_size || out.size() < sealed.size() - tag_size) return false;
    const std::size_t length = sealed.size() - tag_size;
    const Nonce12 nonce = counter_nonce(counter);
    int n = 0;
    // The tag is handed over by pointer into the datagram; OpenSSL copies it before Final.
    return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
           (length == 0 || EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data(), as_int(length)) == 1) &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, tag_size,
                               const_cast<std::uint8_t*>(sealed.data() + length)) == 1 &&
           EVP_DecryptFinal_ex(ctx, out.data() + length, &n) == 1;
}

}  // namespace pellora::wireguard::crypto
