#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace pellora::wireguard {

enum class ErrorKind : std::uint8_t {
    InvalidPacket,              // wrong length, type or inner IP header
    InvalidMac,                 // mac1 does not match
    InvalidAeadTag,             // a sealed field or the data payload does not authenticate
    InvalidTai64nTimestamp,     // an initiation not newer than the last one accepted: a replay
    WrongKey,                   // an initiation from a static key that is not our peer's
    WrongIndex,                 // a receiver index that belongs to no handshake or keypair of ours
    DuplicateCounter,           // a replayed counter, or one older than the replay window
    NoCurrentSession,           // no keypair to send with and the pre-handshake queue is full
    ConnectionExpired,          // the keypair is past its limits, or the handshake attempts ran out
    UnderLoad,                  // a handshake dropped because even cookie replies are rate limited
    DestinationBufferTooSmall,  // the caller's output buffer cannot hold the result
    InvalidKey,                 // a public key that gives a zero shared secret
};

std::string_view error_kind_name(ErrorKind kind);

// What one engine call produced. Datagrams and packets live in the caller's output buffer; one call may
// yield several datagrams (queued packets flushed after a handshake, a rekey beside a data packet), laid
// out one after another in that buffer.
class Outcome {
public:
    enum class Kind : std::uint8_t { Done, Error, WriteToNetwork, WriteToTunnelV4, WriteToTunnelV6 };
    static constexpr std::size_t max_datagrams = 40;

    static Outcome done() { return Outcome{Kind::Done}; }
    static Outcome error(ErrorKind kind) {
        Outcome o{Kind::Error};
        o.error_ = kind;
        return o;
    }
    static Outcome tunnel_packet(Kind kind, std::span<const std::uint8_t> packet) {
        Outcome o{kind};
        o.spans_[0] = packet;
        o.count_ = 1;
        return o;
    }

    Kind kind() const { return kind_; }
    ErrorKind error_kind() const { return error_; }
    // The decrypted IP packet, or the first datagram.
    std::span<const std::uint8_t> packet() const { return count_ ? spans_[0] : std::span<const std::uint8_t>{}; }
    std::span<const std::span<const std::uint8_t>> datagrams() const {
        return kind_ == Kind::WriteToNetwork ? std::span{spans_.data(), count_} : std::span<const std::span<const std::uint8_t>>{};
    }

private:
    friend class OutputWriter;
    explicit Outcome(Kind kind) : kind_(kind) {}

    Kind kind_;
    ErrorKind error_ = ErrorKind::InvalidPacket;
    std::size_t count_ = 0;
    std::array<std::span<const std::uint8_t>, max_datagrams> spans_{};
};

// Lays datagrams out in the caller's buffer and collects them into an Outcome.
class OutputWriter {
public:
    explicit OutputWriter(std::span<std::uint8_t> out) : out_(out) {}

    // Space for the next datagram; empty when either the buffer or the datagram slots are used up.
    std::span<std::uint8_t> reserve(std::size_t size) {
        if (outcome_.count_ == Outcome::max_datagrams || out_.size() - used_ < size) return {};
        return out_.subspan(used_, size);
    }
    void commit(std::size_t size) {
        outcome_.spans_[outcome_.count_++] = out_.subspan(used_, size);
        used_ += size;
        outcome_.kind_ = Outcome::Kind::WriteToNetwork;
    }
    bool empty() const { return outcome_.count_ == 0; }
    Outcome finish() const { return outcome_; }

private:
    std::span<std::uint8_t> out_;
    std::size_t used_ = 0;
    Outcome outcome_ = Outcome::done();
};

}  // namespace pellora::wireguard
