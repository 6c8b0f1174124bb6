#pragma once

#include <chrono>
#include <optional>

// Every protocol timer in one place. The session reports events; update_timers asks what is due.
namespace pellora::wireguard {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

inline constexpr nanoseconds rekey_after_time = 120s;
inline constexpr nanoseconds reject_after_time = 180s;
inline constexpr nanoseconds rekey_attempt_time = 90s;
inline constexpr nanoseconds rekey_timeout = 5s;
inline constexpr nanoseconds keepalive_timeout = 10s;
inline constexpr nanoseconds zero_keys_after = 3 * reject_after_time;
// The initiator rekeys on receipt this long into a session, so that it beats the responder's reject.
inline constexpr nanoseconds rekey_on_receive_after = reject_after_time - keepalive_timeout - rekey_timeout;
inline constexpr nanoseconds max_retransmit_jitter = 333ms;

class Timers {
public:
    // An initiation went out; `jitter` keeps two peers from retrying in lock step.
    void on_initiation_sent(nanoseconds now, nanoseconds jitter, bool starts_attempt);
    void on_handshake_complete();
    void on_session_derived(nanoseconds now) { zero_keys_at_ = now + zero_keys_after; }
    void on_data_sent(nanoseconds now);
    void on_data_received(nanoseconds now);
    void on_authenticated_sent(nanoseconds now);
    void on_authenticated_received(nanoseconds now);
    void on_keys_zeroed();

    bool handshake_in_progress() const { return retransmit_at_.has_value(); }
    bool retransmit_due(nanoseconds now) const { return retransmit_at_ && now >= *retransmit_at_; }
    bool attempts_exhausted(nanoseconds now) const { return attempt_started_at_ && now - *attempt_started_at_ >= rekey_attempt_time; }
    void give_up_handshake();
    // Each of these consumes the deadline it reports.
    bool take_new_handshake_due(nanoseconds now) { return take(new_handshake_at_, now); }
    bool take_keepalive_due(nanoseconds now) { return take(keepalive_at_, now); }
    bool take_zero_keys_due(nanoseconds now) { return take(zero_keys_at_, now); }
    bool persistent_keepalive_due(nanoseconds now, std::optional<nanoseconds> interval) const {
        return interval && last_traversal_ && now - *last_traversal_ >= *interval;
    }

private:
    static bool take(std::optional<nanoseconds>& deadline, nanoseconds now) {
        if (!deadline || now < *deadline) return false;
        deadline.reset();
        return true;
    }

    std::optional<nanoseconds> retransmit_at_;
    std::optional<nanoseconds> attempt_started_at_;
    std::optional<nanoseconds> new_handshake_at_;  // we sent data and heard nothing back
    std::optional<nanoseconds> keepalive_at_;      // we received data and sent nothing back
    std::optional<nanoseconds> zero_keys_at_;
    std::optional<nanoseconds> last_traversal_;    // any authenticated packet, for persistent keepalive
};

}  // namespace pellora::wireguard
