#include "tunnel/wireguard/noise.hpp"

#include "tunnel/wireguard/messages.hpp"

#include <cstring>

namespace pellora::wireguard::noise {
namespace {

using crypto::Bytes;
using crypto::Hash;
using crypto::Key;

Bytes as_bytes(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

// The HKDF of the protocol over HMAC-BLAKE2s; the unused outputs are simply not asked for.
struct Kdf {
    Key first{}, second{}, third{};
    ~Kdf() {
        crypto::wipe(first);
        crypto::wipe(second);
        crypto::wipe(third);
    }
};

void kdf(const Key& chaining_key, Bytes input, int outputs, Kdf& out) {
    static constexpr std::uint8_t one = 1, two = 2, three = 3;
    Hash secret = crypto::hmac_blake2s(chaining_key, {input});
    out.first = crypto::hmac_blake2s(secret, {Bytes{&one, 1}});
    if (outputs > 1) out.second = crypto::hmac_blake2s(secret, {out.first, Bytes{&two, 1}});
    if (outputs > 2) out.third = crypto::hmac_blake2s(secret, {out.second, Bytes{&three, 1}});
    crypto::wipe(secret);
}

void mix_key(Key& chaining_key, Bytes input) {
    Kdf k;
    kdf(chaining_key, input, 1, k);
    chaining_key = k.first;
}

// Mixes a DH result into the chaining key and yields the next message key.
bool mix_dh(Key& chaining_key, const Key& private_key, const Key& public_key, Key* message_key) {
    Key shared;
    if (!crypto::x25519(private_key, public_key, shared)) return false;
    Kdf k;
    kdf(chaining_key, shared, message_key ? 2 : 1, k);
    crypto::wipe(shared);
    chaining_key = k.first;
    if (message_key) *message_key = k.second;
    return true;
}

void mix_hash(Hash& hash, Bytes data) { hash = crypto::blake2s({hash, data}); }

void mix_preshared(Key& chaining_key, Hash& hash, const Key& preshared_key, Key& message_key) {
    Kdf k;
    kdf(chaining_key, preshared_key, 3, k);
    chaining_key = k.first;
    mix_hash(hash, k.second);
    message_key = k.third;
}

void derive_transport(const Key& chaining_key, bool initiator, TransportKeys& keys) {
    Kdf k;
    kdf(chaining_key, {}, 2, k);
    keys.send = initiator ? k.first : k.second;
    keys.receive = initiator ? k.second : k.first;
}

template <std::size_t N>
void copy_key(std::array<std::uint8_t, N>& to, const std::uint8_t* from) {
    std::memcpy(to.data(), from, N);
}

}  // namespace

InitialState initial_state() {
    InitialState state;
    state.chaining_key = crypto::blake2s({as_bytes(construction)});
    state.hash = crypto::blake2s({state.chaining_key, as_bytes(identifier)});
    return state;
}

bool Identities::init(const Key& private_key, const Key& peer_public_key, const std::optional<Key>& preshared) {
    local_private = private_key;
    peer_public = peer_public_key;
    preshared_key = preshared.value_or(Key{});
    initial = initial_state();
    if (!crypto::x25519_public_key(local_private, local_public)) return false;
    if (!crypto::x25519(local_private, peer_public, static_static)) return false;
    initiator_hash = crypto::blake2s({initial.hash, peer_public});
    responder_hash = crypto::blake2s({initial.hash, local_public});
    return true;
}

void Identities::wipe() {
    crypto::wipe(local_private);
    crypto::wipe(preshared_key);
    crypto::wipe(static_static);
}

void TransportKeys::wipe() {
    crypto::wipe(send);
    crypto::wipe(receive);
}

void InitiatorHandshake::wipe() {
    crypto::wipe(ephemeral_private);
    crypto::wipe(chaining_key);
    crypto::wipe(hash);
    local_index = 0;
}

void ReceivedInitiation::wipe() {
    crypto::wipe(chaining_key);
    crypto::wipe(hash);
}

bool write_initiation(const Identities& ids, std::uint32_t local_index, const Tai64n& timestamp,
                      std::span<std::uint8_t> message, InitiatorHandshake& state) {
    namespace at = wire::initiation;
    if (message.size() < at::size) return false;
    std::uint8_t* m = message.data();
    state.local_index = local_index;
    state.chaining_key = ids.initial.chaining_key;
    state.hash = ids.initiator_hash;
    state.ephemeral_private = crypto::x25519_generate_private();
    Key ephemeral_public;
    if (!crypto::x25519_public_key(state.ephemeral_private, ephemeral_public)) return false;

    wire::store_header(m, wire::type_initiation);
    wire::store_le32(m + at::sender, local_index);
    std::memcpy(m + at::ephemeral, ephemeral_public.data(), crypto::key_size);
    mix_key(state.chaining_key, ephemeral_public);
    mix_hash(state.hash, ephemeral_public);

    Key key;
    if (!mix_dh(state.chaining_key, state.ephemeral_private, ids.peer_public, &key)) return false;
    const auto encrypted_static = message.subspan(at::encrypted_static, crypto::key_size + crypto::tag_size);
    bool ok = crypto::aead_seal(key, 0, ids.local_public, state.hash, encrypted_static);
    mix_hash(state.hash, encrypted_static);

    Kdf k;
    kdf(state.chaining_key, ids.static_static, 2, k);
    state.chaining_key = k.first;
    const auto encrypted_timestamp = message.subspan(at::encrypted_timestamp, timestamp.size() + crypto::tag_size);
    ok = ok && crypto::aead_seal(k.second, 0, timestamp, state.hash, encrypted_timestamp);
    mix_hash(state.hash, encrypted_timestamp);
    crypto::wipe(key);
    return ok;
}

std::optional<ErrorKind> read_initiation(const Identities& ids, std::span<const std::uint8_t> message,
                                         ReceivedInitiation& result) {
    namespace at = wire::initiation;
    if (message.size() != at::size) return ErrorKind::InvalidPacket;
    const std::uint8_t* m = message.data();
    result.peer_index = wire::load_le32(m + at::sender);
    copy_key(result.peer_ephemeral, m + at::ephemeral);
    result.chaining_key = ids.initial.chaining_key;
    result.hash = ids.responder_hash;
    mix_key(result.chaining_key, result.peer_ephemeral);
    mix_hash(result.hash, result.peer_ephemeral);

    Key key;
    if (!mix_dh(result.chaining_key, ids.local_private, result.peer_ephemeral, &key)) return ErrorKind::InvalidKey;
    Key peer_static;
    const auto encrypted_static = message.subspan(at::encrypted_static, crypto::key_size + crypto::tag_size);
    const bool opened = crypto::aead_open(key, 0, encrypted_static, result.hash, peer_static);
    crypto::wipe(key);
    if (!opened) return ErrorKind::InvalidAeadTag;
    if (!crypto::equal(peer_static, ids.peer_public)) return ErrorKind::WrongKey;
    mix_hash(result.hash, encrypted_static);

    Kdf k;
    kdf(result.chaining_key, ids.static_static, 2, k);
    result.chaining_key = k.first;
    const auto encrypted_timestamp = message.subspan(at::encrypted_timestamp, result.timestamp.size() + crypto::tag_size);
    if (!crypto::aead_open(k.second, 0, encrypted_timestamp, result.hash, result.timestamp)) return ErrorKind::InvalidAeadTag;
    mix_hash(result.hash, encrypted_timestamp);
    return std::nullopt;
}

bool write_response(const Identities& ids, ReceivedInitiation& initiation, std::uint32_t local_index,
                    std::span<std::uint8_t> message, TransportKeys& keys) {
    namespace at = wire::response;
    if (message.size() < at::size) return false;
    std::uint8_t* m = message.data();
    Key& chaining_key = initiation.chaining_key;
    Hash& hash = initiation.hash;
    Key ephemeral_private = crypto::x25519_generate_private();
    Key ephemeral_public;
    if (!crypto::x25519_public_key(ephemeral_private, ephemeral_public)) return false;

    wire::store_header(m, wire::type_response);
    wire::store_le32(m + at::sender, local_index);
    wire::store_le32(m + at::receiver, initiation.peer_index);
    std::memcpy(m + at::ephemeral, ephemeral_public.data(), crypto::key_size);
    mix_key(chaining_key, ephemeral_public);
    mix_hash(hash, ephemeral_public);
    bool ok = mix_dh(chaining_key, ephemeral_private, initiation.peer_ephemeral, nullptr) &&
              mix_dh(chaining_key, ephemeral_private, ids.peer_public, nullptr);
    crypto::wipe(ephemeral_private);

    Key key;
    mix_preshared(chaining_key, hash, ids.preshared_key, key);
    const auto encrypted_nothing = message.subspan(at::encrypted_nothing, crypto::tag_size);
    ok = ok && crypto::aead_seal(key, 0, {}, hash, encrypted_nothing);
    mix_hash(hash, encrypted_nothing);
    crypto::wipe(key);
    if (ok) derive_transport(chaining_key, false, keys);
    initiation.wipe();
    return ok;
}

std::optional<ErrorKind> read_response(const Identities& ids, const InitiatorHandshake& state,
                                       std::span<const std::uint8_t> message, TransportKeys& keys) {
    namespace at = wire::response;
    if (message.size() != at::size) return ErrorKind::InvalidPacket;
    Key chaining_key = state.chaining_key;
    Hash hash = state.hash;
    Key peer_ephemeral;
    copy_key(peer_ephemeral, message.data() + at::ephemeral);
    mix_key(chaining_key, peer_ephemeral);
    mix_hash(hash, peer_ephemeral);
    std::optional<ErrorKind> failure;
    if (!mix_dh(chaining_key, state.ephemeral_private, peer_ephemeral, nullptr) ||
        !mix_dh(chaining_key, ids.local_private, peer_ephemeral, nullptr)) {
        failure = ErrorKind::InvalidKey;
    } else {
        Key key;
        mix_preshared(chaining_key, hash, ids.preshared_key, key);
        std::array<std::uint8_t, 0> nothing;
        if (!crypto::aead_open(key, 0, message.subspan(at::encrypted_nothing, crypto::tag_size), hash, nothing)) {
            failure = ErrorKind::InvalidAeadTag;
        } else {
            derive_transport(chaining_key, true, keys);
        }
        crypto::wipe(key);
    }
    crypto::wipe(chaining_key);
    crypto::wipe(hash);
    return failure;
}

}  // namespace pellora::wireguard::noise
