#include "tunnel/wireguard/timers.hpp"

namespace pellora::wireguard {

void Timers::on_initiation_sent(nanoseconds now, nanoseconds jitter, bool starts_attempt) {
    if (starts_attempt || !attempt_started_at_) attempt_started_at_ = now;
    retransmit_at_ = now + rekey_timeout + jitter;
    on_authenticated_sent(now);
}

void Timers::on_handshake_complete() {
    retransmit_at_.reset();
    attempt_started_at_.reset();
}

void Timers::give_up_handshake() {
    retransmit_at_.reset();
    attempt_started_at_.reset();
    new_handshake_at_.reset();
}

void Timers::on_data_sent(nanoseconds now) {
    if (!new_handshake_at_) new_handshake_at_ = now + keepalive_timeout + rekey_timeout;
}

void Timers::on_data_received(nanoseconds now) {
    if (!keepalive_at_) keepalive_at_ = now + keepalive_timeout;
}

void Timers::on_authenticated_sent(nanoseconds now) {
    keepalive_at_.reset();
    last_traversal_ = now;
}

void Timers::on_authenticated_received(nanoseconds now) {
    new_handshake_at_.reset();
    last_traversal_ = now;
}

void Timers::on_keys_zeroed() {
    *this = Timers{};
}

}  // namespace pellora::wireguard
