#include "tunnel/wireguard/cookie.hpp"

#include "tunnel/wireguard/messages.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace pellora::wireguard {
namespace {

using namespace std::chrono_literals;

// The responder's secret lives two minutes; a cookie is trusted a little less so that one made just
// before a rotation is not presented after it.
constexpr nanoseconds secret_max_age = 120s;
constexpr nanoseconds cookie_trusted_for = secret_max_age - 5s;

crypto::Bytes label(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

}  // namespace

std::optional<MacOffsets> MacOffsets::of(std::span<const std::uint8_t> message) {
    if (message.size() == wire::initiation::size && message[0] == wire::type_initiation)
        return MacOffsets{wire::initiation::mac1, wire::initiation::mac2};
    if (message.size() == wire::response::size && message[0] == wire::type_response)
        return MacOffsets{wire::response::mac1, wire::response::mac2};
    return std::nullopt;
}

void CookieSender::init(const crypto::Key& peer_public) {
    mac1_key_ = crypto::blake2s({label("mac1----"), peer_public});
    cookie_key_ = crypto::blake2s({label("cookie--"), peer_public});
}

void CookieSender::add_macs(std::span<std::uint8_t> message, nanoseconds now) {
    const auto at = MacOffsets::of(message);
    if (!at) return;
    last_mac1_ = crypto::keyed_blake2s_16(mac1_key_, message.first(at->mac1));
    std::memcpy(message.data() + at->mac1, last_mac1_.data(), crypto::mac_size);
    sent_mac1_ = true;
    crypto::Mac mac2{};
    if (cookie_received_at_ && now - *cookie_received_at_ < cookie_trusted_for)
        mac2 = crypto::keyed_blake2s_16(cookie_, message.first(at->mac2));
    std::memcpy(message.data() + at->mac2, mac2.data(), crypto::mac_size);
}

std::optional<ErrorKind> CookieSender::consume_reply(std::span<const std::uint8_t> reply, nanoseconds now) {
    namespace at = wire::cookie_reply;
    if (reply.size() != at::size) return ErrorKind::InvalidPacket;
    if (!sent_mac1_) return ErrorKind::WrongIndex;
    crypto::Mac cookie;
    const std::span<const std::uint8_t, crypto::xnonce_size> nonce{reply.data() + at::nonce, crypto::xnonce_size};
    // Sealed over our last mac1, so only a peer that saw our message can hand us a cookie.
    if (!crypto::xaead_open(cookie_key_, nonce, reply.subspan(at::encrypted_cookie), last_mac1_, cookie))
        return ErrorKind::InvalidAeadTag;
    cookie_ = cookie;
    cookie_received_at_ = now;
    sent_mac1_ = false;  // one cookie per message
    return std::nullopt;
}

void CookieSender::wipe() {
    crypto::wipe(cookie_);
    cookie_received_at_.reset();
    sent_mac1_ = false;
}

void CookieChecker::init(const crypto::Key& local_public) {
    mac1_key_ = crypto::blake2s({label("mac1----"), local_public});
    cookie_key_ = crypto::blake2s({label("cookie--"), local_public});
}

bool CookieChecker::mac1_valid(std::span<const std::uint8_t> message) const {
    const auto at = MacOffsets::of(message);
    if (!at) return false;
    const crypto::Mac expected = crypto::keyed_blake2s_16(mac1_key_, message.first(at->mac1));
    return crypto::equal(expected, message.subspan(at->mac1, crypto::mac_size));
}

crypto::Mac CookieChecker::cookie_for(std::span<const std::uint8_t> source, nanoseconds now) {
    if (!secret_born_at_ || now - *secret_born_at_ >= secret_max_age) {
        crypto::random_bytes(secret_);
        secret_born_at_ = now;
    }
    return crypto::keyed_blake2s_16(secret_, source);
}

bool CookieChecker::mac2_valid(std::span<const std::uint8_t> message, std::span<const std::uint8_t> source,
                               nanoseconds now) {
    const auto at = MacOffsets::of(message);
    if (!at) return false;
    // A sender without a cookie leaves mac2 zero: under a flood most messages do, and skipping their
    // two MACs leaves more time for the rest.
    const auto mac2 = message.subspan(at->mac2, crypto::mac_size);
    if (std::all_of(mac2.begin(), mac2.end(), [](std::uint8_t b) { return b == 0; })) return false;
    const crypto::Mac cookie = cookie_for(source, now);
    const crypto::Mac expected = crypto::keyed_blake2s_16(cookie, message.first(at->mac2));
    return crypto::equal(expected, mac2);
}

void CookieChecker::write_reply(std::span<const std::uint8_t> message, std::span<const std::uint8_t> source,
                                nanoseconds now, std::span<std::uint8_t> reply) {
    namespace at = wire::cookie_reply;
    const auto offsets = MacOffsets::of(message);
    if (!offsets || reply.size() < at::size) return;
    std::uint8_t* r = reply.data();
    wire::store_header(r, wire::type_cookie_reply);
    // Both handshake types carry their sender index at the same offset.
    wire::store_le32(r + at::receiver, wire::load_le32(message.data() + wire::initiation::sender));
    const std::span<std::uint8_t, crypto::xnonce_size> nonce{r + at::nonce, crypto::xnonce_size};
    crypto::random_bytes(nonce);
    const crypto::Mac cookie = cookie_for(source, now);
    crypto::xaead_seal(cookie_key_, nonce, cookie, message.subspan(offsets->mac1, crypto::mac_size),
                       reply.subspan(at::encrypted_cookie, crypto::mac_size + crypto::tag_size));
}

void CookieChecker::wipe() {
    crypto::wipe(secret_);
    secret_born_at_.reset();
}

}  // namespace pellora::wireguard
