#pragma once

#include "tunnel/wireguard/crypto.hpp"
#include "tunnel/wireguard/outcome.hpp"
#include "tunnel/wireguard/tai64n.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// The Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s handshake: message bodies and key derivation. The macs
// at the end of each message belong to cookie.hpp.
namespace pellora::wireguard::noise {

inline constexpr std::string_view construction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view identifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

// The chaining key and hash every handshake starts from.
struct InitialState {
    crypto::Key chaining_key;
    crypto::Hash hash;
};
InitialState initial_state();

// Everything fixed for one pair of peers, computed once when the session is made.
struct Identities {
    crypto::Key local_private;
    crypto::Key local_public;
    crypto::Key peer_public;
    crypto::Key preshared_key{};   // zero when there is none, as the protocol defines
    crypto::Key static_static{};   // DH(local static, peer static)
    crypto::Hash initiator_hash;   // HASH(HASH(CONSTRUCTION) || IDENTIFIER) || responder public key, for our initiations
    crypto::Hash responder_hash;   // the same over our own public key, for initiations we receive
    InitialState initial;

    // False when the peer's key is a low-order point.
    bool init(const crypto::Key& private_key, const crypto::Key& peer_public_key,
              const std::optional<crypto::Key>& preshared);
    void wipe();
};

struct TransportKeys {
    crypto::Key send;
    crypto::Key receive;
    void wipe();
};

// The initiator's state between sending an initiation and receiving its response.
struct InitiatorHandshake {
    std::uint32_t local_index = 0;
    crypto::Key ephemeral_private{};
    crypto::Key chaining_key{};
    crypto::Hash hash{};
    void wipe();
};

// Writes the initiation body (all but mac1 and mac2) into `message`.
bool write_initiation(const Identities& ids, std::uint32_t local_index, const Tai64n& timestamp,
                      std::span<std::uint8_t> message, InitiatorHandshake& state);

struct ReceivedInitiation {
    std::uint32_t peer_index = 0;
    crypto::Key peer_ephemeral{};
    crypto::Key chaining_key{};
    crypto::Hash hash{};
    Tai64n timestamp{};
    void wipe();
};

// Authenticates an initiation's body; the caller checks the timestamp against replays.
std::optional<ErrorKind> read_initiation(const Identities& ids, std::span<const std::uint8_t> message,
                                         ReceivedInitiation& result);

// Writes the response body and derives the responder's transport keys.
bool write_response(const Identities& ids, ReceivedInitiation& initiation, std::uint32_t local_index,
                    std::span<std::uint8_t> message, TransportKeys& keys);

// Authenticates a response to `state` and derives the initiator's transport keys.
std::optional<ErrorKind> read_response(const Identities& ids, const InitiatorHandshake& state,
                                       std::span<const std::uint8_t> message, TransportKeys& keys);

}  // namespace pellora::wireguard::noise
