#pragma once

#include "errors/app_error.hpp"
#include "tunnel/wireguard/clock.hpp"
#include "tunnel/wireguard/cookie.hpp"
#include "tunnel/wireguard/crypto.hpp"
#include "tunnel/wireguard/keypair.hpp"
#include "tunnel/wireguard/noise.hpp"
#include "tunnel/wireguard/outcome.hpp"
#include "tunnel/wireguard/packet_queue.hpp"
#include "tunnel/wireguard/rate_limiter.hpp"
#include "tunnel/wireguard/timers.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace pellora::wireguard {

struct SessionConfig {
    crypto::Key private_key;
    crypto::Key peer_public_key;
    std::optional<crypto::Key> preshared_key;
    std::optional<std::chrono::seconds> persistent_keepalive;
    // A label for the caller; the indices on the wire are drawn at random for every handshake.
    std::uint32_t local_index = 0;
    // Shared by the sessions of one loop; without one the session keeps its own.
    std::shared_ptr<RateLimiter> rate_limiter;
};

// The WireGuard tunnel to one peer, driven by one packet loop. Every call writes into the caller's
// `out` buffer (64 KiB holds any result), which must not overlap the call's input, and never
// allocates on the data path. A WriteToNetwork outcome may carry several datagrams: send them all,
// in order. The clock must outlive the session. Not thread-safe.
class Session {
public:
    // Fails when the peer's public key is unusable.
    static Result<std::unique_ptr<Session>> create(const SessionConfig& config, const Clock& clock);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Without `force`, nothing is sent within REKEY_TIMEOUT of the previous initiation.
    Outcome format_handshake_initiation(std::span<std::uint8_t> out, bool force = false);
    // An IP packet from the TUN device. Queued while no keypair exists; the handshake it starts
    // sends the queue.
    Outcome encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out);
    // A datagram from the peer. `source` (address bytes then port) binds cookies to the sender; an
    // empty one binds them to nothing.
    Outcome decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out,
                        std::span<const std::uint8_t> source = {});
    // Call every 250 ms: retries, keepalives, rekeys, key expiry, and whatever an earlier call had
    // to leave for later.
    Outcome update_timers(std::span<std::uint8_t> out);

    bool has_current_keypair() const { return current_ != nullptr; }
    std::uint32_t local_index() const { return local_index_label_; }

private:
    friend struct SessionTestAccess;  // lets tests move a keypair's counter next to its limits

    Session(const SessionConfig& config, const Clock& clock);

    Keypair* sendable_keypair();
    std::uint32_t fresh_index() const;
    Tai64n next_timestamp();

    std::optional<ErrorKind> write_initiation(OutputWriter& w, bool force, bool retry);
    bool write_data(OutputWriter& w, Keypair& keypair, std::span<const std::uint8_t> payload, bool counts_as_data);
    void flush_pending(OutputWriter& w);
    void keep_key_fresh_after_send(OutputWriter& w, const Keypair& keypair);
    bool awaiting_confirmation() const;

    std::optional<Outcome> screen_handshake(std::span<const std::uint8_t> message, std::span<const std::uint8_t> source,
                                            OutputWriter& w);
    Outcome on_initiation(std::span<const std::uint8_t> message, std::span<const std::uint8_t> source, OutputWriter& w);
    Outcome on_response(std::span<const std::uint8_t> message, std::span<const std::uint8_t> source, OutputWriter& w);
    Outcome on_cookie_reply(std::span<const std::uint8_t> message);
    Outcome on_data(std::span<const std::uint8_t> message, std::span<std::uint8_t> out);
    Keypair* keypair_for(std::uint32_t local_index);
    void zero_keys();

    const Clock& clock_;
    nanoseconds now_{};  // read once per call: the data path would otherwise ask the clock four times
    std::shared_ptr<RateLimiter> rate_limiter_;
    std::optional<nanoseconds> persistent_keepalive_;
    std::uint32_t local_index_label_;
    noise::Identities ids_{};
    CookieSender cookie_sender_;
    CookieChecker cookie_checker_;

    std::optional<noise::InitiatorHandshake> handshake_;
    std::optional<nanoseconds> last_initiation_sent_;
    Tai64n last_sent_timestamp_{};
    std::optional<Tai64n> greatest_received_timestamp_;

    std::unique_ptr<Keypair> previous_;
    std::unique_ptr<Keypair> current_;
    std::unique_ptr<Keypair> next_;  // ours as responder, until the initiator's first data confirms it

    Timers timers_;
    PacketQueue queue_;
    bool initiation_deferred_ = false;
    bool rekeyed_on_receive_ = false;
};

}  // namespace pellora::wireguard
