#include "tunnel/wireguard/messages.hpp"
#include "tunnel/wireguard/session.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace pellora::wireguard {

struct SessionTestAccess {
    static Keypair& current(Session& s) { return *s.current_; }
};

namespace {

using namespace testing;
using namespace std::chrono_literals;
using Kind = Outcome::Kind;

Bytes ipv4_packet(std::size_t total, std::uint8_t mark) {
    Bytes p(total, mark);
    p[0] = 0x45;
    p[1] = 0;
    p[2] = static_cast<std::uint8_t>(total >> 8);
    p[3] = static_cast<std::uint8_t>(total);
    return p;
}

Bytes ipv6_packet(std::size_t payload, std::uint8_t mark) {
    Bytes p(40 + payload, mark);
    p[0] = 0x60;
    p[4] = static_cast<std::uint8_t>(payload >> 8);
    p[5] = static_cast<std::uint8_t>(payload);
    return p;
}

crypto::Key public_of(const crypto::Key& private_key) {
    crypto::Key pub;
    EXPECT_TRUE(crypto::x25519_public_key(private_key, pub));
    return pub;
}

// Two engines wired back to back on one fake clock; "the network" is the test moving datagrams.
struct Peer {
    crypto::Key private_key = crypto::x25519_generate_private();
    std::unique_ptr<Session> session;
    Bytes out = Bytes(65536);
};

class SessionPair : public ::testing::Test {
protected:
    void SetUp() override { make_sessions(); }

    void make_sessions(std::shared_ptr<RateLimiter> b_limiter = nullptr,
                       std::optional<std::chrono::seconds> a_keepalive = std::nullopt) {
        const auto psk = crypto::x25519_generate_private();
        a.session = Session::create({a.private_key, public_of(b.private_key), psk, a_keepalive, 0, nullptr}, clock).value();
        b.session = Session::create({b.private_key, public_of(a.private_key), psk, std::nullopt, 0, b_limiter}, clock).value();
    }

    static std::vector<Bytes> sent(const Outcome& o) {
        EXPECT_EQ(o.kind(), Kind::WriteToNetwork) << (o.kind() == Kind::Error ? error_kind_name(o.error_kind()) : "");
        return datagrams_of(o);
    }
    static Bytes one_sent(const Outcome& o) {
        auto all = sent(o);
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? Bytes{} : all.front();
    }

    Outcome deliver(Peer& to, const Bytes& datagram, Bytes source = {}) {
        return to.session->decapsulate(datagram, to.out, source);
    }
    Outcome send(Peer& from, const Bytes& packet) { return from.session->encapsulate(packet, from.out); }
    Outcome tick(Peer& p) { return p.session->update_timers(p.out); }

    // initiation, response, confirming keepalive
    void handshake(Peer& initiator, Peer& responder) {
        const Bytes initiation = one_sent(initiator.session->format_handshake_initiation(initiator.out, true));
        const Bytes response = one_sent(deliver(responder, initiation));
        const Bytes keepalive = one_sent(deliver(initiator, response));
        ASSERT_EQ(keepalive.size(), 32u);
        ASSERT_EQ(deliver(responder, keepalive).kind(), Kind::Done);
    }

    void expect_packet_arrives(Peer& from, Peer& to, const Bytes& packet, Kind kind = Kind::WriteToTunnelV4) {
        const Bytes datagram = one_sent(send(from, packet));
        const Outcome got = deliver(to, datagram);
        ASSERT_EQ(got.kind(), kind) << (got.kind() == Kind::Error ? error_kind_name(got.error_kind()) : "");
        EXPECT_EQ(Bytes(got.packet().begin(), got.packet().end()), packet);
    }

    FakeClock clock;
    Peer a, b;
};

TEST_F(SessionPair, HandshakeEitherWayCarriesDataBothWays) {
    for (const bool a_initiates : {true, false}) {
        make_sessions();
        Peer& initiator = a_initiates ? a : b;
        Peer& responder = a_initiates ? b : a;
        handshake(initiator, responder);
        expect_packet_arrives(initiator, responder, ipv4_packet(84, 1));
        expect_packet_arrives(responder, initiator, ipv4_packet(1420, 2));
        expect_packet_arrives(responder, initiator, ipv4_packet(21, 3));  // padded on the wire, stripped again
        expect_packet_arrives(initiator, responder, ipv6_packet(17, 4), Kind::WriteToTunnelV6);
    }
}

TEST_F(SessionPair, DataIsPaddedToSixteenBytes) {
    handshake(a, b);
    for (const std::size_t size : {20u, 21u, 35u, 36u, 1420u}) {
        const Bytes datagram = one_sent(send(a, ipv4_packet(size, 0)));
        EXPECT_EQ(datagram.size(), 32 + ((size + 15) / 16) * 16) << size;
        EXPECT_EQ(deliver(b, datagram).packet().size(), size);
    }
}

TEST_F(SessionPair, SenderIndicesAreFreshPerHandshake) {
    std::set<std::uint32_t> indices;
    for (int i = 0; i < 8; ++i) {
        const Bytes initiation = one_sent(a.session->format_handshake_initiation(a.out, true));
        indices.insert(wire::load_le32(initiation.data() + wire::initiation::sender));
    }
    EXPECT_EQ(indices.size(), 8u);
    EXPECT_FALSE(indices.contains(0));
}

TEST_F(SessionPair, ReplayedAndTooOldDatagramsAreRefused) {
    handshake(a, b);
    const Bytes first = one_sent(send(a, ipv4_packet(60, 1)));
    const Bytes second = one_sent(send(a, ipv4_packet(60, 2)));
    EXPECT_EQ(deliver(b, second).kind(), Kind::WriteToTunnelV4);
    EXPECT_EQ(deliver(b, first).kind(), Kind::WriteToTunnelV4) << "reordering inside the window is fine";
    const Outcome replay = deliver(b, second);
    ASSERT_EQ(replay.kind(), Kind::Error);
    EXPECT_EQ(replay.error_kind(), ErrorKind::DuplicateCounter);

    const Bytes held_back = one_sent(send(a, ipv4_packet(60, 3)));
    Bytes latest;
    for (std::uint64_t i = 0; i <= ReplayWindow::size; ++i) latest = one_sent(send(a, ipv4_packet(20, 4)));
    EXPECT_EQ(deliver(b, latest).kind(), Kind::WriteToTunnelV4);
    const Outcome too_old = deliver(b, held_back);
    ASSERT_EQ(too_old.kind(), Kind::Error);
    EXPECT_EQ(too_old.error_kind(), ErrorKind::DuplicateCounter);
}

TEST_F(SessionPair, PacketsSentBeforeTheHandshakeArriveAfterIt) {
    const Bytes initiation = one_sent(send(a, ipv4_packet(100, 1)));
    ASSERT_EQ(initiation.size(), wire::initiation::size);
    EXPECT_EQ(send(a, ipv4_packet(101, 2)).kind(), Kind::Done) << "queued; the initiation is already out";
    EXPECT_EQ(send(a, ipv4_packet(102, 3)).kind(), Kind::Done);
    const Bytes response = one_sent(deliver(b, initiation));
    const auto flushed = sent(deliver(a, response));
    ASSERT_EQ(flushed.size(), 3u);
    for (std::size_t i = 0; i < flushed.size(); ++i) {
        const Outcome got = deliver(b, flushed[i]);
        ASSERT_EQ(got.kind(), Kind::WriteToTunnelV4);
        EXPECT_EQ(got.packet().size(), 100 + i) << "in the order they were given";
    }
}

TEST_F(SessionPair, ResponderHoldsItsPacketsUntilTheInitiatorConfirms) {
    const Bytes initiation = one_sent(a.session->format_handshake_initiation(a.out));
    const Bytes response = one_sent(deliver(b, initiation));
    EXPECT_EQ(send(b, ipv4_packet(70, 9)).kind(), Kind::Done) << "no keys to send with until confirmed";
    const Bytes keepalive = one_sent(deliver(a, response));
    const auto flushed = sent(deliver(b, keepalive));
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(deliver(a, flushed[0]).packet().size(), 70u);
}

TEST_F(SessionPair, RekeysAfterTwoMinutesWithoutLosingPackets) {
    handshake(a, b);
    clock.advance(rekey_after_time + 1s);
    const auto data_and_initiation = sent(send(a, ipv4_packet(50, 1)));
    ASSERT_EQ(data_and_initiation.size(), 2u) << "data on the old keys, then a fresh initiation";
    EXPECT_EQ(deliver(b, data_and_initiation[0]).kind(), Kind::WriteToTunnelV4);
    const Bytes response = one_sent(deliver(b, data_and_initiation[1]));

    const Bytes from_b_on_old_keys = one_sent(send(b, ipv4_packet(51, 2)));
    const Bytes confirmation = one_sent(deliver(a, response));
    EXPECT_EQ(deliver(a, from_b_on_old_keys).kind(), Kind::WriteToTunnelV4) << "previous keys still open";
    EXPECT_EQ(deliver(b, confirmation).kind(), Kind::Done);
    const Bytes late = one_sent(send(a, ipv4_packet(52, 3)));
    EXPECT_EQ(deliver(b, late).kind(), Kind::WriteToTunnelV4);

    clock.advance(reject_after_time - rekey_after_time);  // the first keys are now past their limit
    expect_packet_arrives(a, b, ipv4_packet(53, 4));
    expect_packet_arrives(b, a, ipv4_packet(54, 5));
}

TEST_F(SessionPair, KeysOlderThanRejectAfterTimeCarryNoData) {
    handshake(a, b);
    const Bytes stale = one_sent(send(b, ipv4_packet(40, 1)));
    clock.advance(reject_after_time);
    const Outcome refused = deliver(a, stale);
    ASSERT_EQ(refused.kind(), Kind::Error);
    EXPECT_EQ(refused.error_kind(), ErrorKind::ConnectionExpired);
    const Bytes instead = one_sent(send(b, ipv4_packet(40, 2)));
    EXPECT_EQ(instead.size(), wire::initiation::size) << "queued behind a new handshake, not sent on expired keys";
}

TEST_F(SessionPair, RekeysAfterTheMessageLimitFromEitherSide) {
    struct Case { const char* name; bool initiator_sends; std::uint64_t counter; bool rekeys; };
    const Case cases[] = {
        {"initiator, last message below the limit", true, rekey_after_messages - 2, false},
        {"initiator, message that reaches the limit", true, rekey_after_messages - 1, true},
        {"initiator, well past the limit", true, rekey_after_messages + 1000, true},
        {"responder, last message below the limit", false, rekey_after_messages - 2, false},
        {"responder, message that reaches the limit", false, rekey_after_messages - 1, true},
    };
    for (const Case& c : cases) {
        make_sessions();
        handshake(a, b);
        clock.advance(rekey_timeout);  // the handshake's own initiation holds back another until then
        Peer& from = c.initiator_sends ? a : b;
        Peer& to = c.initiator_sends ? b : a;
        SessionTestAccess::current(*from.session).next_send_counter = c.counter;
        const auto out = sent(send(from, ipv4_packet(60, 1)));
        ASSERT_EQ(out.size(), c.rekeys ? 2u : 1u) << c.name;
        EXPECT_EQ(wire::load_le64(out[0].data() + wire::data::counter), c.counter) << c.name;
        EXPECT_EQ(deliver(to, out[0]).kind(), Kind::WriteToTunnelV4) << c.name;
        if (!c.rekeys) continue;
        ASSERT_EQ(out[1].size(), wire::initiation::size) << c.name;
        EXPECT_EQ(send(from, ipv4_packet(60, 2)).datagram_count(), 1u) << c.name << ": one initiation, not one per packet";

        const Bytes confirmation = one_sent(deliver(from, one_sent(deliver(to, out[1]))));
        EXPECT_EQ(deliver(to, confirmation).kind(), Kind::Done) << c.name;
        const Bytes fresh = one_sent(send(from, ipv4_packet(60, 3)));
        EXPECT_LT(wire::load_le64(fresh.data() + wire::data::counter), 2u) << c.name << ": new keys count from zero";
        EXPECT_EQ(deliver(to, fresh).kind(), Kind::WriteToTunnelV4) << c.name;
    }
}

// A datagram sealed with real keys, so that only its counter can make the receiver refuse it.
Bytes sealed_at(Keypair& keypair, std::uint64_t counter, const Bytes& packet) {
    Bytes datagram(wire::data::payload + packet.size() + crypto::tag_size);
    wire::store_header(datagram.data(), wire::type_data);
    wire::store_le32(datagram.data() + wire::data::receiver, keypair.remote_index);
    wire::store_le64(datagram.data() + wire::data::counter, counter);
    EXPECT_TRUE(keypair.sender.seal(counter, packet, 0, std::span{datagram}.subspan(wire::data::payload)));
    return datagram;
}

TEST_F(SessionPair, KeysAtTheRejectLimitSendNothingAndTakeNothing) {
    handshake(a, b);
    clock.advance(rekey_timeout);
    Keypair& keys = SessionTestAccess::current(*a.session);
    keys.next_send_counter = reject_after_messages - 1;
    const auto last = sent(send(a, ipv4_packet(48, 1)));
    ASSERT_EQ(last.size(), 2u) << "the last message, and an initiation beside it";

    for (const std::uint64_t counter : {reject_after_messages, reject_after_messages + 1, ~std::uint64_t{0}}) {
        const Outcome refused = deliver(b, sealed_at(keys, counter, ipv4_packet(48, 2)));
        ASSERT_EQ(refused.kind(), Kind::Error) << counter;
        EXPECT_EQ(refused.error_kind(), ErrorKind::DuplicateCounter) << counter;
    }
    EXPECT_EQ(deliver(b, last[0]).kind(), Kind::WriteToTunnelV4) << "the counter below the limit is still taken";

    EXPECT_EQ(send(a, ipv4_packet(49, 3)).kind(), Kind::Done) << "queued behind the handshake already under way";
    expect_packet_arrives(b, a, ipv4_packet(40, 6));  // a now owes b a keepalive
    clock.advance(keepalive_timeout);
    const Outcome timers = tick(a);
    Bytes initiation = last[1];
    for (const auto d : timers.datagrams()) {
        EXPECT_EQ(d[0], wire::type_initiation) << "a retry may go out, but no keepalive on spent keys";
        initiation.assign(d.begin(), d.end());
    }
    EXPECT_EQ(keys.next_send_counter, reject_after_messages) << "nothing went out on the spent keys";

    const Bytes queued = one_sent(deliver(a, one_sent(deliver(b, initiation))));
    EXPECT_LT(wire::load_le64(queued.data() + wire::data::counter), 2u) << "the queue goes out on the new keys";
    const Outcome got = deliver(b, queued);
    ASSERT_EQ(got.kind(), Kind::WriteToTunnelV4);
    EXPECT_EQ(got.packet().size(), 49u);
}

TEST_F(SessionPair, KeepaliveAfterTenSecondsOfReceiveOnlyTraffic) {
    handshake(a, b);
    expect_packet_arrives(a, b, ipv4_packet(40, 1));
    clock.advance(keepalive_timeout - 1s);
    EXPECT_EQ(tick(b).kind(), Kind::Done);
    clock.advance(1s);
    const Bytes keepalive = one_sent(tick(b));
    EXPECT_EQ(keepalive.size(), 32u);
    EXPECT_EQ(deliver(a, keepalive).kind(), Kind::Done);
    clock.advance(keepalive_timeout);
    EXPECT_EQ(tick(b).kind(), Kind::Done) << "one keepalive per burst of received data";
}

TEST_F(SessionPair, PersistentKeepaliveKeepsTheSessionWarmAndRekeyed) {
    make_sessions(nullptr, 25s);
    handshake(a, b);
    clock.advance(24s);
    EXPECT_EQ(tick(a).kind(), Kind::Done);
    for (int step = 1; step <= 4; ++step) {
        clock.advance(step == 1 ? 1s : 25s);
        EXPECT_EQ(one_sent(tick(a)).size(), 32u) << "keepalive at " << 25 * step << " s";
    }
    clock.advance(25s);  // 125 s: the keepalive goes out on keys past REKEY_AFTER_TIME
    const auto keepalive_and_rekey = sent(tick(a));
    ASSERT_EQ(keepalive_and_rekey.size(), 2u);
    EXPECT_EQ(keepalive_and_rekey[0].size(), 32u);
    EXPECT_EQ(keepalive_and_rekey[1].size(), wire::initiation::size);
}

TEST_F(SessionPair, UnansweredDataStartsANewHandshake) {
    handshake(a, b);
    ASSERT_EQ(one_sent(send(a, ipv4_packet(40, 1))).size(), 80u);
    clock.advance(keepalive_timeout + rekey_timeout);
    EXPECT_EQ(one_sent(tick(a)).size(), wire::initiation::size);
}

TEST_F(SessionPair, HandshakeRetriesThenGivesUpAfterTheAttemptTime) {
    const nanoseconds started = clock.now();
    std::set<std::uint32_t> sender_indices;
    const auto note = [&](const Bytes& initiation) {
        ASSERT_EQ(initiation.size(), wire::initiation::size);
        sender_indices.insert(wire::load_le32(initiation.data() + wire::initiation::sender));
    };
    note(one_sent(send(a, ipv4_packet(40, 1))));
    std::optional<nanoseconds> gave_up_after;
    while (!gave_up_after && clock.now() - started < 2 * rekey_attempt_time) {
        clock.advance(250ms);
        const Outcome o = tick(a);
        if (o.kind() == Kind::WriteToNetwork) note(one_sent(o));
        if (o.kind() == Kind::Error) {
            EXPECT_EQ(o.error_kind(), ErrorKind::ConnectionExpired);
            gave_up_after = clock.now() - started;
        }
    }
    ASSERT_TRUE(gave_up_after);
    EXPECT_GE(*gave_up_after, rekey_attempt_time);
    EXPECT_LE(*gave_up_after, rekey_attempt_time + rekey_timeout + max_retransmit_jitter + 250ms);
    EXPECT_GE(sender_indices.size(), 16u) << "a fresh initiation every 5 s plus jitter";
    EXPECT_LE(sender_indices.size(), 19u);
    for (int i = 0; i < 80; ++i, clock.advance(250ms)) EXPECT_EQ(tick(a).kind(), Kind::Done) << "no retries after giving up";
}

TEST_F(SessionPair, CrossedInitiationsSettleOnOneWorkingSession) {
    const Bytes from_a = one_sent(a.session->format_handshake_initiation(a.out));
    const Bytes from_b = one_sent(b.session->format_handshake_initiation(b.out));
    const Bytes b_answers = one_sent(deliver(b, from_a));
    const Bytes a_answers = one_sent(deliver(a, from_b));
    EXPECT_EQ(one_sent(deliver(a, b_answers)).size(), 32u);
    EXPECT_EQ(one_sent(deliver(b, a_answers)).size(), 32u);
    expect_packet_arrives(a, b, ipv4_packet(60, 1));
    expect_packet_arrives(b, a, ipv4_packet(61, 2));
    for (int i = 0; i < 40; ++i, clock.advance(250ms)) {
        EXPECT_EQ(tick(a).kind(), Kind::Done);
        EXPECT_EQ(tick(b).kind(), Kind::Done);
    }
}

TEST_F(SessionPair, KeysAreZeroedAfterThreeRejectTimes) {
    handshake(a, b);
    clock.advance(zero_keys_after - 1s);
    tick(a);
    EXPECT_TRUE(a.session->has_current_keypair());
    clock.advance(1s);
    tick(a);
    EXPECT_FALSE(a.session->has_current_keypair());
}

TEST_F(SessionPair, CookieRoundTripWithResponderUnderLoad) {
    make_sessions(std::make_shared<RateLimiter>(clock, 0));  // every handshake finds b under load
    const Bytes source = {192, 0, 2, 7, 0xca, 0x6c};
    const Bytes initiation = one_sent(a.session->format_handshake_initiation(a.out));
    const Bytes cookie_reply = one_sent(deliver(b, initiation, source));
    ASSERT_EQ(cookie_reply.size(), wire::cookie_reply::size);
    EXPECT_EQ(deliver(a, cookie_reply).kind(), Kind::Done);

    clock.advance(rekey_timeout + max_retransmit_jitter);
    const Bytes with_mac2 = one_sent(tick(a));
    EXPECT_EQ(one_sent(deliver(b, with_mac2, {192, 0, 2, 8, 0xca, 0x6c})).size(), wire::cookie_reply::size)
        << "a cookie is bound to the address it was sent to";
    const Bytes response = one_sent(deliver(b, with_mac2, source));
    ASSERT_EQ(response.size(), wire::response::size);
    EXPECT_EQ(one_sent(deliver(a, response)).size(), 32u);
}

TEST_F(SessionPair, UnderAFloodThePeersRetryWithOurCookieGetsThroughAtOnce) {
    struct Case {
        const char* name;
        Bytes flood_source, peer_source;
    };
    const Bytes peer = {192, 0, 2, 7, 0xca, 0x6c};
    for (const Case& c : {Case{"from elsewhere", {198, 51, 100, 9, 0x30, 0x39}, peer},
                          Case{"from another port of the peer's address", {192, 0, 2, 7, 0x30, 0x39}, peer},
                          // A connected socket lets in only the peer's address and port, and says no source.
                          Case{"spoofed as the peer on a connected socket", {}, {}}}) {
        SCOPED_TRACE(c.name);
        const Bytes& flood_source = c.flood_source;
        const Bytes& peer_source = c.peer_source;
        make_sessions();  // b keeps the default limiter
        Peer flooder;
        flooder.session = Session::create({flooder.private_key, public_of(b.private_key), std::nullopt, std::nullopt, 0,
                                           nullptr}, clock).value();
        const Bytes flood_message = one_sent(flooder.session->format_handshake_initiation(flooder.out, true));
        const auto flood = [&] {
            for (int i = 0; i < 3000; ++i) deliver(b, flood_message, flood_source);
        };

        flood();
        const Bytes cookie_reply = one_sent(deliver(b, one_sent(a.session->format_handshake_initiation(a.out)), peer_source));
        ASSERT_EQ(cookie_reply.size(), wire::cookie_reply::size) << "the flood must not use up the peer's cookie";
        ASSERT_EQ(deliver(a, cookie_reply).kind(), Kind::Done);

        clock.advance(rekey_timeout + max_retransmit_jitter);
        const Bytes retry = one_sent(tick(a));
        flood();
        const Bytes response = one_sent(deliver(b, retry, peer_source));
        ASSERT_EQ(response.size(), wire::response::size) << "the retry carrying our cookie must get through";
        EXPECT_EQ(one_sent(deliver(a, response)).size(), 32u);
    }
}

TEST_F(SessionPair, UnderLoadOneSenderGetsAFewCookieRepliesASecond) {
    make_sessions(std::make_shared<RateLimiter>(clock, 0));
    const Bytes initiation = one_sent(a.session->format_handshake_initiation(a.out));
    const auto replies_to = [&](const Bytes& source, int messages) {
        int replies = 0;
        for (int i = 0; i < messages; ++i) {
            const Outcome o = deliver(b, initiation, source);
            if (o.kind() == Kind::WriteToNetwork) {
                ++replies;
            } else {
                EXPECT_EQ(o.error_kind(), ErrorKind::UnderLoad);
            }
        }
        return replies;
    };
    const Bytes one = {192, 0, 2, 7, 0xca, 0x6c}, other_port = {192, 0, 2, 7, 0xca, 0x6d};
    const int burst = static_cast<int>(RateLimiter::cookie_reply_burst);
    EXPECT_EQ(replies_to(one, 100), burst);
    EXPECT_EQ(replies_to(other_port, 100), burst) << "every sender has an allowance of its own";
    clock.advance(RateLimiter::cookie_reply_interval);
    EXPECT_EQ(replies_to(one, 100), 1) << "and it grows back with time";
    clock.advance(std::chrono::seconds{10});
    EXPECT_EQ(replies_to(one, 100), burst) << "up to the burst";
    EXPECT_EQ(replies_to({}, 100), 100) << "without a source nothing is limited";
}

// Re-seals mac1 the way the receiver computes it, so that a tampered byte reaches the check behind it.
void fix_mac1(Bytes& message, const crypto::Key& receiver_public) {
    const std::string_view label = "mac1----";
    const auto key = crypto::blake2s({{reinterpret_cast<const std::uint8_t*>(label.data()), label.size()}, receiver_public});
    const std::size_t at = message.size() == wire::initiation::size ? wire::initiation::mac1 : wire::response::mac1;
    const auto mac = crypto::keyed_blake2s_16(key, std::span{message}.first(at));
    std::copy(mac.begin(), mac.end(), message.begin() + static_cast<std::ptrdiff_t>(at));
}

TEST_F(SessionPair, TamperedMessagesAreRefusedWithTheirErrorKind) {
    enum class Message { Initiation, Response, CookieReply, Data };
    struct Case { const char* name; Message message; std::size_t byte; bool reseal_mac1; ErrorKind expected; };
    const Case cases[] = {
        {"initiation ephemeral", Message::Initiation, 20, false, ErrorKind::InvalidMac},
        {"initiation mac1", Message::Initiation, wire::initiation::mac1, false, ErrorKind::InvalidMac},
        {"initiation static", Message::Initiation, 50, true, ErrorKind::InvalidAeadTag},
        {"initiation timestamp", Message::Initiation, 100, true, ErrorKind::InvalidAeadTag},
        {"initiation reserved", Message::Initiation, 2, false, ErrorKind::InvalidPacket},
        {"response receiver", Message::Response, wire::response::receiver, true, ErrorKind::WrongIndex},
        {"response empty", Message::Response, 50, true, ErrorKind::InvalidAeadTag},
        {"response mac1", Message::Response, wire::response::mac1 + 3, false, ErrorKind::InvalidMac},
        {"cookie receiver", Message::CookieReply, 5, false, ErrorKind::WrongIndex},
        {"cookie sealed", Message::CookieReply, 40, false, ErrorKind::InvalidAeadTag},
        {"cookie nonce", Message::CookieReply, 10, false, ErrorKind::InvalidAeadTag},
        {"data receiver", Message::Data, 4, false, ErrorKind::WrongIndex},
        {"data counter", Message::Data, 9, false, ErrorKind::InvalidAeadTag},
        {"data payload", Message::Data, 20, false, ErrorKind::InvalidAeadTag},
        {"data tag", Message::Data, 70, false, ErrorKind::InvalidAeadTag},
        {"data type", Message::Data, 0, false, ErrorKind::InvalidPacket},
    };
    for (const Case& c : cases) {
        make_sessions(c.message == Message::CookieReply ? std::make_shared<RateLimiter>(clock, 0) : nullptr);
        Bytes message;
        Peer* receiver = nullptr;
        crypto::Key receiver_public{};
        const Bytes initiation = one_sent(a.session->format_handshake_initiation(a.out));
        switch (c.message) {
        case Message::Initiation:
            message = initiation, receiver = &b, receiver_public = public_of(b.private_key);
            break;
        case Message::Response:
            message = one_sent(deliver(b, initiation)), receiver = &a, receiver_public = public_of(a.private_key);
            break;
        case Message::CookieReply:
            message = one_sent(deliver(b, initiation)), receiver = &a;
            break;
        case Message::Data:
            ASSERT_EQ(deliver(a, one_sent(deliver(b, initiation))).kind(), Kind::WriteToNetwork);
            message = one_sent(send(a, ipv4_packet(60, 7))), receiver = &b;
            break;
        }
        message[c.byte] ^= 0x04;
        if (c.reseal_mac1) fix_mac1(message, receiver_public);
        const Outcome got = deliver(*receiver, message);
        ASSERT_EQ(got.kind(), Kind::Error) << c.name;
        EXPECT_EQ(error_kind_name(got.error_kind()), error_kind_name(c.expected)) << c.name;
    }
}

TEST_F(SessionPair, ReplayedInitiationsAndStrangersAreRefused) {
    const Bytes initiation = one_sent(a.session->format_handshake_initiation(a.out));
    ASSERT_EQ(one_sent(deliver(b, initiation)).size(), wire::response::size);
    const Outcome replay = deliver(b, initiation);
    ASSERT_EQ(replay.kind(), Kind::Error);
    EXPECT_EQ(replay.error_kind(), ErrorKind::InvalidTai64nTimestamp);

    Peer stranger;
    stranger.session = Session::create({stranger.private_key, public_of(b.private_key), std::nullopt, {}, 0, {}}, clock).value();
    const Outcome refused = deliver(b, one_sent(stranger.session->format_handshake_initiation(stranger.out)));
    ASSERT_EQ(refused.kind(), Kind::Error);
    EXPECT_EQ(refused.error_kind(), ErrorKind::WrongKey);
}

TEST_F(SessionPair, NoneOfTheOperationsOverrunsASmallBuffer) {
    handshake(a, b);
    Bytes tiny(40);
    EXPECT_EQ(a.session->encapsulate(ipv4_packet(100, 1), tiny).kind(), Kind::Done) << "kept for a roomier call";
    const auto both = sent(send(a, ipv4_packet(100, 2)));
    ASSERT_EQ(both.size(), 2u);
    const Outcome d = b.session->decapsulate(both[0], tiny);
    ASSERT_EQ(d.kind(), Kind::Error);
    EXPECT_EQ(d.error_kind(), ErrorKind::DestinationBufferTooSmall);
    EXPECT_EQ(deliver(b, both[0]).packet()[4], 1) << "a refused datagram leaves its counter unused";
    const Outcome h = a.session->format_handshake_initiation(tiny, true);
    ASSERT_EQ(h.kind(), Kind::Error);
    EXPECT_EQ(h.error_kind(), ErrorKind::DestinationBufferTooSmall);
}

TEST_F(SessionPair, GarbageOfEveryTypeAndLengthIsRefused) {
    handshake(a, b);
    const Bytes real = one_sent(send(a, ipv4_packet(100, 1)));
    for (std::uint8_t type = 0; type <= 5; ++type) {
        for (const std::size_t length : {0u, 1u, 3u, 4u, 31u, 32u, 33u, 63u, 64u, 65u, 91u, 92u, 93u, 147u, 148u, 149u, 1500u}) {
            Bytes garbage(length);
            crypto::random_bytes(garbage);
            if (length >= 4) garbage[0] = type, garbage[1] = garbage[2] = garbage[3] = 0;
            if (type == wire::type_data && length >= 8) std::copy_n(real.begin() + 4, 4, garbage.begin() + 4);
            const Outcome got = deliver(b, garbage);
            EXPECT_EQ(got.kind(), Kind::Error) << int{type} << " / " << length;
        }
    }
    expect_packet_arrives(a, b, ipv4_packet(100, 2));
}

TEST(SessionCreate, RefusesALowOrderPeerKey) {
    FakeClock clock;
    const auto session = Session::create({crypto::x25519_generate_private(), crypto::Key{}, {}, {}, 0, {}}, clock);
    EXPECT_FALSE(session.has_value());
}

}  // namespace
}  // namespace pellora::wireguard
