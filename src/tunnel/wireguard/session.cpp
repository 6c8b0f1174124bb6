#include "tunnel/wireguard/session.hpp"

#include "tunnel/wireguard/messages.hpp"

#include <algorithm>

namespace pellora::wireguard {
namespace {

std::size_t padded(std::size_t length) { return (length + 15) & ~std::size_t{15}; }

nanoseconds retransmit_jitter() {
    return nanoseconds{crypto::random_u32() % (max_retransmit_jitter.count() + 1)};
}

// The inner packet's own length, which strips the padding; nullopt when it is no IP packet.
std::optional<std::pair<Outcome::Kind, std::size_t>> inner_ip_packet(std::span<const std::uint8_t> plain) {
    if (plain.empty()) return std::nullopt;
    const auto be16 = [&](std::size_t at) { return std::size_t{plain[at]} << 8 | plain[at + 1]; };
    switch (plain[0] >> 4) {
    case 4:
        if (plain.size() >= 20 && be16(2) >= 20 && be16(2) <= plain.size())
            return std::pair{Outcome::Kind::WriteToTunnelV4, be16(2)};
        break;
    case 6:
        if (plain.size() >= 40 && 40 + be16(4) <= plain.size())
            return std::pair{Outcome::Kind::WriteToTunnelV6, 40 + be16(4)};
        break;
    }
    return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<Session>> Session::create(const SessionConfig& config, const Clock& clock) {
    std::unique_ptr<Session> session{new Session(config, clock)};
    session->now_ = clock.now();
    if (!session->ids_.init(config.private_key, config.peer_public_key, config.preshared_key))
        return AppError::tunnel("Invalid WireGuard key: the peer's public key gives no shared secret");
    session->cookie_sender_.init(session->ids_.peer_public);
    session->cookie_checker_.init(session->ids_.local_public);
    return session;
}

Session::Session(const SessionConfig& config, const Clock& clock)
    : clock_(clock),
      rate_limiter_(config.rate_limiter ? config.rate_limiter : std::make_shared<RateLimiter>(clock)),
      persistent_keepalive_(config.persistent_keepalive),
      local_index_label_(config.local_index) {}

Session::~Session() {
    zero_keys();
    ids_.wipe();
}

void Session::zero_keys() {
    previous_.reset();
    current_.reset();
    next_.reset();
    if (handshake_) handshake_->wipe();
    handshake_.reset();
    cookie_sender_.wipe();
    cookie_checker_.wipe();
    queue_.clear();
    initiation_deferred_ = false;
}

std::uint32_t Session::fresh_index() const {
    for (;;) {
        const std::uint32_t index = crypto::random_u32();
        const bool taken = (handshake_ && handshake_->local_index == index) ||
                           (previous_ && previous_->local_index == index) ||
                           (current_ && current_->local_index == index) || (next_ && next_->local_index == index);
        if (!taken) return index;
    }
}

Tai64n Session::next_timestamp() {
    Tai64n stamp = tai64n_from_unix(clock_.wall_now());
    // Two initiations within one clock step, or a clock set back, must still look newer to the peer.
    if (!tai64n_after(stamp, last_sent_timestamp_)) {
        stamp = last_sent_timestamp_;
        for (int i = 11; i >= 0 && ++stamp[i] == 0; --i) {
        }
    }
    last_sent_timestamp_ = stamp;
    return stamp;
}

Keypair* Session::sendable_keypair() {
    if (!current_) return nullptr;
    if (now_ - current_->created_at >= reject_after_time) return nullptr;
    if (current_->next_send_counter >= reject_after_messages) return nullptr;
    return current_.get();
}

bool Session::awaiting_confirmation() const {
    return next_ && now_ - next_->created_at < rekey_timeout;
}

Keypair* Session::keypair_for(std::uint32_t local_index) {
    for (Keypair* k : {current_.get(), previous_.get(), next_.get()})
        if (k && k->local_index == local_index) return k;
    return nullptr;
}

std::optional<ErrorKind> Session::write_initiation(OutputWriter& w, bool force, bool retry) {
    const nanoseconds now = now_;
    if (!force && last_initiation_sent_ && now - *last_initiation_sent_ < rekey_timeout) return std::nullopt;
    const auto slot = w.reserve(wire::initiation::size);
    if (slot.empty()) return ErrorKind::DestinationBufferTooSmall;
    noise::InitiatorHandshake state;
    if (!noise::write_initiation(ids_, fresh_index(), next_timestamp(), slot, state)) {
        state.wipe();
        return ErrorKind::InvalidKey;
    }
    cookie_sender_.add_macs(slot, now);
    w.commit(wire::initiation::size);
    if (handshake_) handshake_->wipe();
    handshake_ = state;
    state.wipe();
    last_initiation_sent_ = now;
    timers_.on_initiation_sent(now, retransmit_jitter(), !retry && !timers_.handshake_in_progress());
    return std::nullopt;
}

bool Session::write_data(OutputWriter& w, Keypair& keypair, std::span<const std::uint8_t> payload, bool counts_as_data) {
    namespace at = wire::data;
    const std::size_t padding = padded(payload.size()) - payload.size();
    const std::size_t size = at::payload + payload.size() + padding + crypto::tag_size;
    const auto slot = w.reserve(size);
    if (slot.empty()) return false;
    const std::uint64_t counter = keypair.next_send_counter++;
    wire::store_header(slot.data(), wire::type_data);
    wire::store_le32(slot.data() + at::receiver, keypair.remote_index);
    wire::store_le64(slot.data() + at::counter, counter);
    if (!keypair.sender.seal(counter, payload, padding, slot.subspan(at::payload))) return false;
    w.commit(size);
    const nanoseconds now = now_;
    timers_.on_authenticated_sent(now);
    if (counts_as_data) timers_.on_data_sent(now);
    return true;
}

void Session::keep_key_fresh_after_send(OutputWriter& w, const Keypair& keypair) {
    const bool old = keypair.we_initiated && now_ - keypair.created_at >= rekey_after_time;
    if (old || keypair.next_send_counter >= rekey_after_messages) write_initiation(w, false, false);
}

void Session::flush_pending(OutputWriter& w) {
    if (initiation_deferred_) {
        initiation_deferred_ = false;
        write_initiation(w, false, false);
    }
    Keypair* keypair = sendable_keypair();
    if (!keypair || queue_.empty()) return;
    while (!queue_.empty() && write_data(w, *keypair, queue_.front(), true)) queue_.pop();
    keep_key_fresh_after_send(w, *keypair);
}

Outcome Session::format_handshake_initiation(std::span<std::uint8_t> out, bool force) {
    now_ = clock_.now();
    OutputWriter w{out};
    if (const auto failure = write_initiation(w, force, false)) return Outcome::error(*failure);
    return w.finish();
}

Outcome Session::encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) {
    now_ = clock_.now();
    OutputWriter w{out};
    flush_pending(w);
    Keypair* keypair = sendable_keypair();
    if (keypair && queue_.empty() && write_data(w, *keypair, packet, true)) {
        keep_key_fresh_after_send(w, *keypair);
        return w.finish();
    }
    if (!queue_.push(packet)) return w.empty() ? Outcome::error(ErrorKind::NoCurrentSession) : w.finish();
    if (!keypair && !awaiting_confirmation()) {
        if (const auto failure = write_initiation(w, false, false); failure && w.empty()) return Outcome::error(*failure);
    }
    return w.finish();
}

Outcome Session::update_timers(std::span<std::uint8_t> out) {
    now_ = clock_.now();
    const nanoseconds now = now_;
    OutputWriter w{out};
    if (timers_.take_zero_keys_due(now)) {
        zero_keys();
        timers_.on_keys_zeroed();
        return Outcome::done();
    }
    if (handshake_ && timers_.retransmit_due(now)) {
        if (timers_.attempts_exhausted(now)) {
            handshake_->wipe();
            handshake_.reset();
            timers_.give_up_handshake();
            queue_.clear();
            return Outcome::error(ErrorKind::ConnectionExpired);
        }
        write_initiation(w, true, true);
    }
    if (timers_.take_new_handshake_due(now)) write_initiation(w, false, false);
    // Queued packets with no handshake under way, e.g. a responder whose keys were never confirmed.
    if (!queue_.empty() && !sendable_keypair() && !handshake_ && !awaiting_confirmation()) write_initiation(w, false, false);
    flush_pending(w);
    const bool keepalive_due = timers_.take_keepalive_due(now);
    const bool persistent_due = timers_.persistent_keepalive_due(now, persistent_keepalive_);
    if (Keypair* keypair = sendable_keypair(); keypair && (keepalive_due || persistent_due)) {
        // Keepalives age keys like data does, so a session kept alive this way is rekeyed in time.
        if (write_data(w, *keypair, {}, false)) keep_key_fresh_after_send(w, *keypair);
    } else if (!keypair && persistent_due && !handshake_) {
        // Keeps the path (and any NAT binding on it) open even when the keys have run out.
        write_initiation(w, false, false);
    }
    return w.finish();
}

Outcome Session::decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out,
                             std::span<const std::uint8_t> source) {
    now_ = clock_.now();
    if (datagram.size() < 4 || datagram[1] != 0 || datagram[2] != 0 || datagram[3] != 0)
        return Outcome::error(ErrorKind::InvalidPacket);
    OutputWriter w{out};
    switch (datagram[0]) {
    case wire::type_initiation:
        if (datagram.size() != wire::initiation::size) break;
        return on_initiation(datagram, source, w);
    case wire::type_response:
        if (datagram.size() != wire::response::size) break;
        return on_response(datagram, source, w);
    case wire::type_cookie_reply:
        if (datagram.size() != wire::cookie_reply::size) break;
        return on_cookie_reply(datagram);
    case wire::type_data:
        if (datagram.size() < wire::data::min_size) break;
        return on_data(datagram, out);
    }
    return Outcome::error(ErrorKind::InvalidPacket);
}

// mac1 proves the sender knows our public key; under load mac2 also proves it can receive at its
// address before we spend a DH on it. A sender that keeps asking for cookies gets a few a second.
std::optional<Outcome> Session::screen_handshake(std::span<const std::uint8_t> message,
                                                 std::span<const std::uint8_t> source, OutputWriter& w) {
    if (!cookie_checker_.mac1_valid(message)) return Outcome::error(ErrorKind::InvalidMac);
    rate_limiter_->record_handshake();
    if (!rate_limiter_->under_load() || cookie_checker_.mac2_valid(message, source, now_)) return std::nullopt;
    if (!rate_limiter_->allow_cookie_reply(source)) return Outcome::error(ErrorKind::UnderLoad);
    const auto slot = w.reserve(wire::cookie_reply::size);
    if (slot.empty()) return Outcome::error(ErrorKind::DestinationBufferTooSmall);
    cookie_checker_.write_reply(message, source, now_, slot);
    w.commit(wire::cookie_reply::size);
    return w.finish();
}

Outcome Session::on_initiation(std::span<const std::uint8_t> message, std::span<const std::uint8_t> source,
                               OutputWriter& w) {
    if (auto screened = screen_handshake(message, source, w)) return *screened;
    noise::ReceivedInitiation initiation;
    if (const auto failure = noise::read_initiation(ids_, message, initiation)) {
        initiation.wipe();
        return Outcome::error(*failure);
    }
    if (greatest_received_timestamp_ && !tai64n_after(initiation.timestamp, *greatest_received_timestamp_)) {
        initiation.wipe();
        return Outcome::error(ErrorKind::InvalidTai64nTimestamp);
    }
    const auto slot = w.reserve(wire::response::size);
    if (slot.empty()) {
        initiation.wipe();
        return Outcome::error(ErrorKind::DestinationBufferTooSmall);
    }
    greatest_received_timestamp_ = initiation.timestamp;
    const std::uint32_t index = fresh_index();
    const std::uint32_t peer_index = initiation.peer_index;
    noise::TransportKeys keys;
    if (!noise::write_response(ids_, initiation, index, slot, keys)) return Outcome::error(ErrorKind::InvalidKey);
    const nanoseconds now = now_;
    cookie_sender_.add_macs(slot, now);
    w.commit(wire::response::size);
    next_ = std::make_unique<Keypair>(keys, index, peer_index, false, now);
    previous_.reset();
    keys.wipe();
    timers_.on_session_derived(now);
    timers_.on_authenticated_received(now);
    timers_.on_authenticated_sent(now);
    return w.finish();
}

Outcome Session::on_response(std::span<const std::uint8_t> message, std::span<const std::uint8_t> source,
                             OutputWriter& w) {
    if (auto screened = screen_handshake(message, source, w)) return *screened;
    const std::uint32_t receiver = wire::load_le32(message.data() + wire::response::receiver);
    if (!handshake_ || handshake_->local_index != receiver) return Outcome::error(ErrorKind::WrongIndex);
    noise::TransportKeys keys;
    if (const auto failure = noise::read_response(ids_, *handshake_, message, keys)) return Outcome::error(*failure);

    const nanoseconds now = now_;
    const std::uint32_t sender = wire::load_le32(message.data() + wire::response::sender);
    auto keypair = std::make_unique<Keypair>(keys, handshake_->local_index, sender, true, now);
    keys.wipe();
    previous_ = next_ ? std::move(next_) : std::move(current_);
    next_.reset();
    current_ = std::move(keypair);
    handshake_->wipe();
    handshake_.reset();
    rekeyed_on_receive_ = false;
    timers_.on_handshake_complete();
    timers_.on_session_derived(now);
    timers_.on_authenticated_received(now);

    flush_pending(w);
    // The responder may not send until it has heard from us on the new keys.
    if (w.empty()) write_data(w, *current_, {}, false);
    return w.finish();
}

Outcome Session::on_cookie_reply(std::span<const std::uint8_t> message) {
    const std::uint32_t receiver = wire::load_le32(message.data() + wire::cookie_reply::receiver);
    const bool ours = (handshake_ && handshake_->local_index == receiver) || (next_ && next_->local_index == receiver);
    if (!ours) return Outcome::error(ErrorKind::WrongIndex);
    if (const auto failure = cookie_sender_.consume_reply(message, now_)) return Outcome::error(*failure);
    return Outcome::done();
}

Outcome Session::on_data(std::span<const std::uint8_t> message, std::span<std::uint8_t> out) {
    namespace at = wire::data;
    Keypair* keypair = keypair_for(wire::load_le32(message.data() + at::receiver));
    if (!keypair) return Outcome::error(ErrorKind::WrongIndex);
    const nanoseconds now = now_;
    if (now - keypair->created_at >= reject_after_time) return Outcome::error(ErrorKind::ConnectionExpired);
    const std::uint64_t counter = wire::load_le64(message.data() + at::counter);
    if (!keypair->replay.may_accept(counter)) return Outcome::error(ErrorKind::DuplicateCounter);
    const auto sealed = message.subspan(at::payload);
    const std::size_t length = sealed.size() - crypto::tag_size;
    if (out.size() < length) return Outcome::error(ErrorKind::DestinationBufferTooSmall);
    if (!keypair->receiver.open(counter, sealed, out.first(length))) return Outcome::error(ErrorKind::InvalidAeadTag);
    if (!keypair->replay.accept(counter)) return Outcome::error(ErrorKind::DuplicateCounter);

    if (keypair == next_.get()) {
        previous_ = std::move(current_);
        current_ = std::move(next_);
        // Our own initiation, if one crossed theirs, is no longer needed.
        if (handshake_) handshake_->wipe();
        handshake_.reset();
        timers_.on_handshake_complete();
    }
    timers_.on_authenticated_received(now);
    if (keypair == current_.get() && keypair->we_initiated && !rekeyed_on_receive_ &&
        now - keypair->created_at >= rekey_on_receive_after) {
        rekeyed_on_receive_ = true;
        initiation_deferred_ = true;  // sent by the next encapsulate or timer call
    }
    if (length == 0) {  // a keepalive
        OutputWriter w{out};
        flush_pending(w);
        return w.finish();
    }
    timers_.on_data_received(now);
    const auto inner = inner_ip_packet(out.first(length));
    if (!inner) return Outcome::error(ErrorKind::InvalidPacket);
    return Outcome::tunnel_packet(inner->first, out.first(inner->second));
}

}  // namespace pellora::wireguard
