#pragma once

#include "tunnel/bonding/clock.hpp"
#include "tunnel/bonding/sequence_window.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace pellora::bonding {

// Puts received data datagrams back into sequence order, drops duplicates and late arrivals, and
// holds none longer than the timeout. Guarded by the layer's reorder mutex.
//
// Sequence numbers compare as serial numbers (RFC 1982), so the 32-bit wrap is seamless. Only
// numbers at most MAX_AHEAD past next_expected are accepted: one forged far-off number must not
// drag next_expected away from the genuine stream. A sustained run of such numbers, close to one
// another, with nothing in the window between them, means the sender itself moved on; the buffer
// then follows it.
//
// A timed-out datagram moves next_expected past the unseen numbers below it only when at least as
// many datagrams have been seen past them (the pending span, plus those already released ahead).
// Otherwise it is released ahead of its turn and next_expected stays: a single forged number
// ahead of the genuine stream must not turn that stream into late arrivals, while a genuine gap
// is still skipped once traffic past it outweighs it.
class ReorderBuffer {
public:
    using Payload = std::vector<std::uint8_t>;
    using Released = std::vector<Payload>;

    static constexpr std::size_t MAX_PENDING = 512;
    static constexpr std::uint32_t MAX_AHEAD = 1u << 15;
    static constexpr std::uint32_t RESYNC_RUN = 32;

    ReorderBuffer(std::uint64_t timeout_ms, const Clock& clock);

    // Appends the payloads now deliverable, in order, to `released`. A dropped payload is left
    // untouched in `payload`, so that pooled buffers find their way back to the pool.
    void insert(std::uint32_t sequence, Payload&& payload, Released& released);
    // Appends the payloads released because the lowest pending one waited too long.
    void flush_expired(Released& released);

    std::uint64_t timeout_ms() const noexcept { return timeout_ms_; }
    void set_timeout_ms(std::uint64_t timeout_ms) noexcept { timeout_ms_ = timeout_ms; }

    bool has_pending() const noexcept { return !pending_.empty(); }
    // When the lowest pending datagram is due for release (monotonic); empty when none is pending.
    std::optional<std::chrono::nanoseconds> next_deadline() const noexcept;
    std::size_t pending_count() const noexcept { return pending_.size(); }
    std::uint32_t next_expected() const noexcept { return next_expected_; }

private:
    struct Pending {
        std::uint32_t sequence;
        std::chrono::nanoseconds arrival;
        Payload payload;
    };

    std::uint32_t offset(std::uint32_t sequence) const noexcept { return sequence - next_expected_; }
    // True when the datagram may go on to the window; false when it was dropped.
    bool admit(std::uint32_t sequence, Released& released);
    bool note_outlier(std::uint32_t sequence) noexcept;
    void resync(std::uint32_t sequence, Released& released);
    bool hold(std::uint32_t sequence, Payload& payload);
    void release_lowest(Released& released);
    void release_expired_lowest(Released& released);
    bool may_skip_to_lowest() const noexcept;
    void release_consecutive(Released& released);
    void release_all(Released& released);

    const Clock& clock_;
    SequenceWindow seen_;
    std::vector<Pending> pending_;  // serial order, highest first: the lowest pops off the back
    std::uint64_t timeout_ms_;
    std::uint32_t next_expected_ = 0;
    std::uint32_t released_ahead_ = 0;  // since next_expected last moved
    std::uint32_t outlier_run_start_ = 0;
    std::uint32_t outlier_run_length_ = 0;
};

}  // namespace pellora::bonding
