#include "tunnel/bonding/reorder_buffer.hpp"

#include <algorithm>
#include <utility>

namespace pellora::bonding {
namespace {

std::uint32_t serial_distance(std::uint32_t a, std::uint32_t b) noexcept {
    const std::uint32_t forward = b - a;
    return std::min(forward, static_cast<std::uint32_t>(0u - forward));
}

}  // namespace

ReorderBuffer::ReorderBuffer(std::uint64_t timeout_ms, const Clock& clock) : clock_(clock), timeout_ms_(timeout_ms) {
    pending_.reserve(MAX_PENDING);
}

void ReorderBuffer::insert(std::uint32_t sequence, Payload&& payload, Released& released) {
    if (!admit(sequence, released)) return;
    if (seen_.contains(sequence)) return;
    if (sequence != next_expected_) {
        if (!hold(sequence, payload)) return;
        seen_.insert(sequence);
        if (pending_.size() >= MAX_PENDING) release_all(released);
        return;
    }
    seen_.insert(sequence);
    released.push_back(std::move(payload));
    ++next_expected_;
    released_ahead_ = 0;
    release_consecutive(released);
}

bool ReorderBuffer::admit(std::uint32_t sequence, Released& released) {
    const std::uint32_t ahead = offset(sequence);
    const std::uint32_t behind = 0u - ahead;
    if (ahead <= MAX_AHEAD || behind <= MAX_AHEAD) {
        outlier_run_length_ = 0;
        return ahead <= MAX_AHEAD;  // a modestly late datagram is simply too late
    }
    if (!note_outlier(sequence)) return false;
    resync(sequence, released);
    return true;
}

bool ReorderBuffer::note_outlier(std::uint32_t sequence) noexcept {
    if (outlier_run_length_ == 0 || serial_distance(outlier_run_start_, sequence) > MAX_AHEAD) {
        outlier_run_start_ = sequence;
        outlier_run_length_ = 0;
    }
    return ++outlier_run_length_ >= RESYNC_RUN;
}

// What is still pending belongs to the old stream and is handed over rather than lost.
void ReorderBuffer::resync(std::uint32_t sequence, Released& released) {
    while (!pending_.empty()) {
        released.push_back(std::move(pending_.back().payload));
        pending_.pop_back();
    }
    seen_.clear();
    next_expected_ = sequence;
    released_ahead_ = 0;
    outlier_run_length_ = 0;
}

bool ReorderBuffer::hold(std::uint32_t sequence, Payload& payload) {
    const std::uint32_t key = offset(sequence);
    const auto at = std::lower_bound(pending_.begin(), pending_.end(), key, [this](const Pending& p, std::uint32_t k) {
        return offset(p.sequence) > k;
    });
    // A copy older than the duplicate window can still find its original waiting here.
    if (at != pending_.end() && at->sequence == sequence) return false;
    pending_.insert(at, Pending{sequence, clock_.now(), std::move(payload)});
    return true;
}

void ReorderBuffer::release_lowest(Released& released) {
    next_expected_ = pending_.back().sequence + 1;
    released_ahead_ = 0;
    released.push_back(std::move(pending_.back().payload));
    pending_.pop_back();
}

void ReorderBuffer::release_expired_lowest(Released& released) {
    if (may_skip_to_lowest()) {
        release_lowest(released);
        release_consecutive(released);
        return;
    }
    // Still in the duplicate window, so its copies are dropped and next_expected steps over it.
    released.push_back(std::move(pending_.back().payload));
    pending_.pop_back();
    ++released_ahead_;
}

bool ReorderBuffer::may_skip_to_lowest() const noexcept {
    const std::uint64_t gap = offset(pending_.back().sequence);
    // The ones released ahead lie in the gap: they are seen, not skipped.
    const std::uint64_t unseen = gap > released_ahead_ ? gap - released_ahead_ : 0;
    return unseen <= pending_.size() + std::uint64_t{released_ahead_};
}

// A number at next_expected that is seen but no longer pending went out ahead of its turn.
void ReorderBuffer::release_consecutive(Released& released) {
    for (;;) {
        if (!pending_.empty() && pending_.back().sequence == next_expected_) {
            release_lowest(released);
        } else if (seen_.contains(next_expected_)) {
            ++next_expected_;
            released_ahead_ = 0;
        } else {
            return;
        }
    }
}

void ReorderBuffer::release_all(Released& released) {
    while (!pending_.empty()) release_lowest(released);
    release_consecutive(released);
}

std::optional<std::chrono::nanoseconds> ReorderBuffer::next_deadline() const noexcept {
    if (pending_.empty()) return std::nullopt;
    return pending_.back().arrival + std::chrono::milliseconds(timeout_ms_);
}

void ReorderBuffer::flush_expired(Released& released) {
    const std::chrono::nanoseconds now = clock_.now();
    const std::chrono::milliseconds timeout(timeout_ms_);
    while (!pending_.empty() && now - pending_.back().arrival >= timeout) release_expired_lowest(released);
}

}  // namespace pellora::bonding
