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
    DestinationBufferTooSmall,  // the caller's output buffer cannot hold the result
    InvalidKey,                 // a public key that gives a zero shared secret
    UnderLoad,                  // under load, a cookie-less message from a sender already sent its cookies
};

std::string_view error_kind_name(ErrorKind kind);

// What one engine call produced. Datagrams and packets live in the caller's output buffer; one call may
// yield several datagrams (queued packets flushed after a handshake, a rekey beside a data packet), laid
// out back to back in that buffer.
class Outcome {
public:
    enum class Kind : std::uint8_t { Done, Error, WriteToNetwork, WriteToTunnelV4, WriteToTunnelV6 };
    static constexpr std::size_t max_datagrams = 40;

    // The datagrams of a WriteToNetwork outcome, for a range-for over a named Outcome.
    class Datagrams {
    public:
        struct iterator {
            const Outcome* outcome;
            std::size_t index;
            std::span<const std::uint8_t> operator*() const { return outcome->datagram(index); }
            iterator& operator++() { return ++index, *this; }
            bool operator==(const iterator& other) const { return index == other.index; }
        };
        iterator begin() const { return {outcome_, 0}; }
        iterator end() const { return {outcome_, outcome_->datagram_count()}; }
        std::size_t size() const { return outcome_->datagram_count(); }

    private:
        friend class Outcome;
        explicit Datagrams(const Outcome* outcome) : outcome_(outcome) {}
        const Outcome* outcome_;
    };

    static Outcome done() { return Outcome{Kind::Done}; }
    static Outcome error(ErrorKind kind) {
        Outcome o{Kind::Error};
        o.error_ = kind;
        return o;
    }
    static Outcome tunnel_packet(Kind kind, std::span<const std::uint8_t> packet) {
        Outcome o{kind};
        o.base_ = packet.data();
        o.ends_[0] = static_cast<std::uint32_t>(packet.size());
        o.count_ = 1;
        return o;
    }

    Kind kind() const { return kind_; }
    ErrorKind error_kind() const { return error_; }
    // The decrypted IP packet, or the first datagram.
    std::span<const std::uint8_t> packet() const { return count_ ? datagram(0) : std::span<const std::uint8_t>{}; }
    // Zero unless kind() is WriteToNetwork.
    std::size_t datagram_count() const { return kind_ == Kind::WriteToNetwork ? count_ : 0; }
    std::span<const std::uint8_t> datagram(std::size_t i) const {
        const std::uint32_t begin = i == 0 ? 0 : ends_[i - 1];
        return {base_ + begin, ends_[i] - begin};
    }
    Datagrams datagrams() const& { return Datagrams{this}; }
    Datagrams datagrams() const&& = delete;  // would outlive the temporary it points into

private:
    friend class OutputWriter;
    explicit Outcome(Kind kind) : kind_(kind) {}

    Kind kind_;
    ErrorKind error_ = ErrorKind::InvalidPacket;
    std::uint8_t count_ = 0;
    const std::uint8_t* base_ = nullptr;
    std::array<std::uint32_t, max_datagrams> ends_{};  // offsets from base_ where each datagram ends
};

// Lays datagrams out in the caller's buffer and collects them into an Outcome.
class OutputWriter {
public:
    explicit OutputWriter(std::span<std::uint8_t> out) : out_(out) { outcome_.base_ = out.data(); }

    // Space for the next datagram; empty when either the buffer or the datagram slots are used up.
    std::span<std::uint8_t> reserve(std::size_t size) {
        if (outcome_.count_ == Outcome::max_datagrams || out_.size() - used_ < size) return {};
        return out_.subspan(used_, size);
    }
    void commit(std::size_t size) {
        used_ += size;
        outcome_.ends_[outcome_.count_++] = static_cast<std::uint32_t>(used_);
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
