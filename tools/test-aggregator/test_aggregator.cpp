// The lab's bonding aggregator: the relay side of the bonding protocol, enough to drive the client
// end to end. It learns channels from ChannelAnnounce (and acks them), answers every Ping with a
// Pong, puts the first copies of the upstream data datagrams back into sequence order (the client's
// own reorder buffer, its timeout following the spread of the paths' one-way delays, as a relay
// restores what the client's paths scrambled) and forwards them to wireguard-go over one socket per
// session, and frames wireguard-go's answers with its own per-session sequence, spread over the
// session's live channels as the mode says. Every datagram it sends down a channel passes through
// that channel's seeded impairment model.
//
// test-aggregator --listen IP:PORT --wireguard IP:PORT [--mode speed|redundant|quality]
//                 [--seed N] [--state FILE] [--impair NAME=SPEC]... [--weight NAME=N]...
// Speed spreads the downstream by weighted round robin (weight 1 unless given), as a relay that
// knows its paths' rates would.
// Control lines on stdin, one JSON or "ok" line each on stdout:
//   stats                 counters per channel and over the upstream sequences
//   impair NAME SPEC      replace a channel's impairment (SPEC as in impairment.hpp, or "none")
//   drop-next N           drop the next N downstream data datagrams
//   forge AHEAD NAME      one data datagram of junk on channel NAME, its sequence AHEAD past the
//                         next genuine one, as someone on that path could spoof it
//   acks on|off           whether announcements are acked (they are still learned)
//   quit
// The state file keeps the channel table across a restart, as a relay keeps its sessions.

#include "impairment.hpp"
#include "ostrelwire/control.hpp"
#include "ostrelwire/header.hpp"
#include "tunnel/bonding/clock.hpp"
#include "tunnel/bonding/link_monitor.hpp"
#include "tunnel/bonding/reorder_buffer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace pellora;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t TRACKED_SEQUENCES = 200'000;
constexpr auto CHANNEL_ALIVE = std::chrono::seconds(2);

enum class Mode { Speed, Redundant, Quality };

sockaddr_in parse_endpoint(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("need IP:PORT: " + text);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
    if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) != 1) {
        throw std::runtime_error("bad address: " + text);
    }
    return address;
}

std::uint64_t key_of(const sockaddr_in& a) { return (std::uint64_t{a.sin_addr.s_addr} << 16) | a.sin_port; }

std::string hex(const ostrelwire::SessionToken& token) {
    std::string out;
    char piece[3];
    for (auto b : token) {
        std::snprintf(piece, sizeof(piece), "%02x", b);
        out += piece;
    }
    return out;
}

struct ChannelRecord {
    std::uint16_t id = 0;
    std::string name;
    sockaddr_in address{};
    Clock::time_point last_ping{};
    // Smoothed (gain 1/8) ping arrival time minus the client's timestamp. The clocks' offset is the
    // same on every path of a session, so the spread between paths is the true one.
    std::optional<double> one_way_us;
    std::uint64_t data = 0, copies = 0, small = 0, pings = 0, down = 0, announces = 0;
};

struct SequenceSeen {
    std::uint32_t mask = 0;
    std::uint32_t first_copies = 0;
};

struct Session {
    ostrelwire::SessionToken token{};
    std::vector<ChannelRecord> channels;
    int wireguard = -1;
    std::uint32_t next_sequence = 0;
    std::size_t cursor = 0;
    std::unordered_map<std::uint32_t, SequenceSeen> seen;
    std::deque<std::uint32_t> seen_order;
    std::uint64_t forwarded = 0;
    // Upstream order. The buffer counts from the first sequence it saw, so that a client whose
    // sequence is already far along (a restart on either side) is followed from its first datagram.
    std::unique_ptr<bonding::ReorderBuffer> upstream;
    std::optional<std::uint32_t> upstream_base;
};

struct Scheduled {
    Clock::time_point due;
    std::uint64_t order;
    sockaddr_in to;
    Bytes bytes;
    bool operator>(const Scheduled& other) const {
        return due != other.due ? due > other.due : order > other.order;
    }
};

class Aggregator {
public:
    Aggregator(sockaddr_in listen, sockaddr_in wireguard, Mode mode, std::uint32_t seed, std::string state_file)
        : wireguard_(wireguard), mode_(mode), seed_(seed), state_file_(std::move(state_file)) {
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        const int buffer = 4 << 20;
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer));
        ::setsockopt(socket_, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof(buffer));
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&listen), sizeof(listen)) != 0) {
            throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
        }
        load_state();
    }

    void impair(const std::string& name, aggregator::Impairment settings) {
        auto found = paths_.find(name);
        if (found == paths_.end()) {
            paths_.emplace(name, aggregator::ImpairedPath(settings, seed_ + static_cast<std::uint32_t>(paths_.size())));
        } else {
            found->second.set(settings);
        }
        delays_of_[name] = settings.delay_ms;
    }

    void run();

private:
    using ImpairedPath = aggregator::ImpairedPath;

    void serve_clients();
    void serve_wireguard(Session& session);
    void handle_control(const ostrelwire::BondingHeader& header, std::span<const std::uint8_t> payload,
                        const sockaddr_in& from);
    void handle_data(const ostrelwire::BondingHeader& header, std::span<const std::uint8_t> payload,
                     const sockaddr_in& from, const Bytes& datagram);
    void learn(const ostrelwire::ChannelAnnounce& announce, const sockaddr_in& from);
    Session& session_for(const ostrelwire::SessionToken& token);
    void send_down(const std::string& name, const sockaddr_in& to, Bytes bytes, bool impaired);
    void send_scheduled();
    bool forge(std::uint32_t ahead, const std::string& name);
    void restart_upstream(Session& session);
    void forward_upstream(Session& session, std::uint32_t sequence, std::span<const std::uint8_t> payload);
    void forward_released(Session& session);
    void flush_upstream();
    void note_one_way_delay(Session& session, ChannelRecord& record, std::uint32_t client_timestamp_us);
    int poll_timeout_ms() const;
    bool handle_line(const std::string& line);
    void print_stats();
    void save_state();
    void load_state();

    int socket_ = -1;
    sockaddr_in wireguard_;
    Mode mode_;
    std::uint32_t seed_;
    std::string state_file_;
    std::deque<Session> sessions_;
    std::unordered_map<std::uint64_t, std::pair<std::size_t, std::size_t>> by_address_;  // -> session, channel
    std::map<std::string, ImpairedPath> paths_;
    std::map<std::string, double> delays_of_;

public:
    std::map<std::string, unsigned> weights;

private:
    std::uint64_t credit_turn_ = 0;
    std::priority_queue<Scheduled, std::vector<Scheduled>, std::greater<>> scheduled_;
    std::uint64_t order_ = 0;
    std::uint64_t drop_next_ = 0;
    bool acks_ = true;
    std::uint64_t unknown_ = 0;
    std::vector<std::chrono::microseconds> delays_;
    bonding::SystemClock clock_;
    bonding::ReorderBuffer::Released released_;
    std::vector<Bytes> spare_buffers_;
};

Session& Aggregator::session_for(const ostrelwire::SessionToken& token) {
    for (Session& session : sessions_) {
        if (session.token == token) return session;
    }
    Session& session = sessions_.emplace_back();
    session.token = token;
    session.wireguard = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int buffer = 4 << 20;
    ::setsockopt(session.wireguard, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer));
    ::connect(session.wireguard, reinterpret_cast<const sockaddr*>(&wireguard_), sizeof(wireguard_));
    restart_upstream(session);
    return session;
}

void Aggregator::learn(const ostrelwire::ChannelAnnounce& announce, const sockaddr_in& from) {
    Session& session = session_for(announce.session_token);
    const std::size_t session_index = static_cast<std::size_t>(&session - &sessions_[0]);
    ChannelRecord* record = nullptr;
    for (ChannelRecord& channel : session.channels) {
        if (channel.id == announce.channel.id) record = &channel;
    }
    if (!record) {
        record = &session.channels.emplace_back();
        record->id = announce.channel.id;
        record->name = announce.channel.name;
    }
    ++record->announces;
    // A channel from a new address is a re-bound path or a new client layer whose sequence starts
    // afresh: what is held goes out, and the order is learnt again from the next datagram.
    if (key_of(record->address) != key_of(from)) restart_upstream(session);
    by_address_.erase(key_of(record->address));
    record->address = from;
    by_address_[key_of(from)] = {session_index, static_cast<std::size_t>(record - session.channels.data())};
    save_state();
}

void Aggregator::handle_control(const ostrelwire::BondingHeader& header, std::span<const std::uint8_t> payload,
                                const sockaddr_in& from) {
    const auto message = ostrelwire::decode(payload);
    if (!message) return;
    Bytes reply(ostrelwire::HEADER_SIZE);
    ostrelwire::ControlMessage answer;
    std::string name;
    if (const auto* announce = std::get_if<ostrelwire::ChannelAnnounce>(&*message)) {
        learn(*announce, from);
        if (!acks_) return;
        answer = ostrelwire::ChannelAck{announce->channel.id};
        name = announce->channel.name;
    } else if (const auto* ping = std::get_if<ostrelwire::Ping>(&*message)) {
        const auto now_us = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        answer = ostrelwire::Pong{header.channel_id, now_us, ping->timestamp_us};
        if (const auto found = by_address_.find(key_of(from)); found != by_address_.end()) {
            ChannelRecord& record = sessions_[found->second.first].channels[found->second.second];
            record.last_ping = Clock::now();
            ++record.pings;
            name = record.name;
            note_one_way_delay(sessions_[found->second.first], record, ping->timestamp_us);
        }
    } else {
        return;
    }
    const Bytes encoded = ostrelwire::encode(answer);
    const ostrelwire::BondingHeader out{.flags = ostrelwire::FLAG_CONTROL,
                                        .channel_id = header.channel_id,
                                        .payload_len = static_cast<std::uint16_t>(encoded.size())};
    (void)out.write_to(reply);
    reply.insert(reply.end(), encoded.begin(), encoded.end());
    send_down(name, from, std::move(reply), true);
}

void Aggregator::handle_data(const ostrelwire::BondingHeader& header, std::span<const std::uint8_t> payload,
                             const sockaddr_in& from, const Bytes&) {
    const auto found = by_address_.find(key_of(from));
    if (found == by_address_.end()) {
        ++unknown_;
        return;
    }
    Session& session = sessions_[found->second.first];
    ChannelRecord& record = session.channels[found->second.second];
    ++record.data;
    if (header.flags & ostrelwire::FLAG_REDUNDANT_COPY) ++record.copies;
    if (payload.size() < 200) ++record.small;
    auto [seen, fresh] = session.seen.try_emplace(header.sequence);
    if (fresh) {
        session.seen_order.push_back(header.sequence);
        if (session.seen_order.size() > TRACKED_SEQUENCES) {
            session.seen.erase(session.seen_order.front());
            session.seen_order.pop_front();
        }
        ++session.forwarded;
        forward_upstream(session, header.sequence, payload);
    }
    if (found->second.second < 32) seen->second.mask |= 1u << found->second.second;
    if (!(header.flags & ostrelwire::FLAG_REDUNDANT_COPY)) ++seen->second.first_copies;
}

void Aggregator::restart_upstream(Session& session) {
    std::uint64_t timeout = bonding::INITIAL_REORDER_TIMEOUT_MS;
    if (session.upstream) {
        timeout = session.upstream->timeout_ms();
        session.upstream->set_timeout_ms(0);  // everything held is due now
        session.upstream->flush_expired(released_);
        forward_released(session);
    }
    session.upstream = std::make_unique<bonding::ReorderBuffer>(timeout, clock_);
    session.upstream_base.reset();
}

void Aggregator::forward_upstream(Session& session, std::uint32_t sequence, std::span<const std::uint8_t> payload) {
    if (!session.upstream_base) session.upstream_base = sequence;
    Bytes buffer;
    if (!spare_buffers_.empty()) {
        buffer = std::move(spare_buffers_.back());
        spare_buffers_.pop_back();
    }
    buffer.assign(payload.begin(), payload.end());
    session.upstream->insert(sequence - *session.upstream_base, std::move(buffer), released_);
    // Only first copies get here, so a datagram the buffer turned away came too late for its turn:
    // late is better than lost.
    if (!buffer.empty()) (void)::send(session.wireguard, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (buffer.capacity() != 0) spare_buffers_.push_back(std::move(buffer));
    forward_released(session);
}

void Aggregator::forward_released(Session& session) {
    for (Bytes& payload : released_) {
        (void)::send(session.wireguard, payload.data(), payload.size(), MSG_DONTWAIT);
        spare_buffers_.push_back(std::move(payload));
    }
    released_.clear();
}

void Aggregator::flush_upstream() {
    for (Session& session : sessions_) {
        session.upstream->flush_expired(released_);
        forward_released(session);
    }
}

// The timeout follows the spread of the paths' one-way delays, as the client's follows half the
// spread of their round trips.
void Aggregator::note_one_way_delay(Session& session, ChannelRecord& record, std::uint32_t client_timestamp_us) {
    const auto now_us = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    const double sample = static_cast<std::int32_t>(now_us - client_timestamp_us);
    record.one_way_us = record.one_way_us ? *record.one_way_us + (sample - *record.one_way_us) / 8.0 : sample;
    const auto now = Clock::now();
    std::optional<double> lowest, highest;
    for (const ChannelRecord& channel : session.channels) {
        if (!channel.one_way_us || now - channel.last_ping >= CHANNEL_ALIVE) continue;
        lowest = std::min(lowest.value_or(*channel.one_way_us), *channel.one_way_us);
        highest = std::max(highest.value_or(*channel.one_way_us), *channel.one_way_us);
    }
    if (!lowest || *highest == *lowest) return;
    const auto spread_ms = static_cast<std::uint64_t>((*highest - *lowest) / 1000.0);
    session.upstream->set_timeout_ms(bonding::reorder_timeout_for_spread_ms(spread_ms));
}

int Aggregator::poll_timeout_ms() const {
    std::optional<std::chrono::nanoseconds> due;
    if (!scheduled_.empty()) due = scheduled_.top().due.time_since_epoch();
    for (const Session& session : sessions_) {
        if (const auto deadline = session.upstream->next_deadline()) due = std::min(due.value_or(*deadline), *deadline);
    }
    if (!due) return -1;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now().time_since_epoch());
    return static_cast<int>(std::max<std::int64_t>(wait.count(), 0));
}

void Aggregator::serve_clients() {
    Bytes datagram(65536);
    for (int i = 0; i < 256; ++i) {
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        const ssize_t n = ::recvfrom(socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                     &length);
        if (n < 0) return;
        const std::span<const std::uint8_t> bytes(datagram.data(), static_cast<std::size_t>(n));
        const auto header = ostrelwire::BondingHeader::read_from(bytes);
        if (!header || ostrelwire::HEADER_SIZE + header->payload_len > bytes.size()) continue;
        const auto payload = bytes.subspan(ostrelwire::HEADER_SIZE, header->payload_len);
        if (header->is_control()) {
            handle_control(*header, payload, from);
        } else {
            handle_data(*header, payload, from, datagram);
        }
    }
}

void Aggregator::serve_wireguard(Session& session) {
    Bytes payload(65536);
    for (int i = 0; i < 256; ++i) {
        const ssize_t n = ::recv(session.wireguard, payload.data(), payload.size(), 0);
        if (n < 0) return;
        if (drop_next_ > 0) {
            --drop_next_;
            ++session.next_sequence;
            continue;
        }
        std::vector<ChannelRecord*> alive;
        const auto now = Clock::now();
        for (ChannelRecord& channel : session.channels) {
            if (now - channel.last_ping < CHANNEL_ALIVE) alive.push_back(&channel);
        }
        const std::uint32_t sequence = session.next_sequence++;
        if (alive.empty()) continue;
        std::vector<ChannelRecord*> chosen;
        if (mode_ == Mode::Redundant) {
            chosen = alive;
        } else if (mode_ == Mode::Quality && n < 200) {
            ChannelRecord* best = alive.front();
            for (ChannelRecord* channel : alive) {
                if (delays_of_[channel->name] < delays_of_[best->name]) best = channel;
            }
            chosen.push_back(best);
        } else {
            // Weighted round robin: each channel takes `weight` turns in a row.
            ChannelRecord* next = alive[session.cursor % alive.size()];
            const auto weight = weights.count(next->name) ? weights[next->name] : 1u;
            chosen.push_back(next);
            if (++credit_turn_ >= weight) {
                credit_turn_ = 0;
                ++session.cursor;
            }
        }
        for (std::size_t k = 0; k < chosen.size(); ++k) {
            Bytes framed(ostrelwire::HEADER_SIZE + static_cast<std::size_t>(n));
            const ostrelwire::BondingHeader header{
                .flags = static_cast<std::uint8_t>(k > 0 ? ostrelwire::FLAG_REDUNDANT_COPY : 0),
                .channel_id = chosen[k]->id,
                .sequence = sequence,
                .payload_len = static_cast<std::uint16_t>(n)};
            (void)header.write_to(framed);
            std::memcpy(framed.data() + ostrelwire::HEADER_SIZE, payload.data(), static_cast<std::size_t>(n));
            ++chosen[k]->down;
            send_down(chosen[k]->name, chosen[k]->address, std::move(framed), true);
        }
    }
}

void Aggregator::send_down(const std::string& name, const sockaddr_in& to, Bytes bytes, bool impaired) {
    const auto path = paths_.find(name);
    if (!impaired || path == paths_.end()) {
        (void)::sendto(socket_, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                       sizeof(to));
        return;
    }
    path->second.plan(delays_);
    const auto now = Clock::now();
    for (const auto delay : delays_) scheduled_.push({now + delay, order_++, to, bytes});
    send_scheduled();
}

void Aggregator::send_scheduled() {
    const auto now = Clock::now();
    while (!scheduled_.empty() && scheduled_.top().due <= now) {
        const Scheduled& next = scheduled_.top();
        (void)::sendto(socket_, next.bytes.data(), next.bytes.size(), MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr*>(&next.to), sizeof(next.to));
        scheduled_.pop();
    }
}

bool Aggregator::forge(std::uint32_t ahead, const std::string& name) {
    if (sessions_.empty()) return false;
    Session& session = sessions_.front();
    for (const ChannelRecord& channel : session.channels) {
        if (channel.name != name) continue;
        Bytes framed(ostrelwire::HEADER_SIZE + 148, 0x5a);
        const ostrelwire::BondingHeader header{
            .channel_id = channel.id, .sequence = session.next_sequence + ahead, .payload_len = 148};
        (void)header.write_to(framed);
        send_down(channel.name, channel.address, std::move(framed), false);
        return true;
    }
    return false;
}

void Aggregator::print_stats() {
    std::ostringstream out;
    out << R"({"unknown":)" << unknown_ << R"(,"sessions":[)";
    for (std::size_t s = 0; s < sessions_.size(); ++s) {
        const Session& session = sessions_[s];
        const std::uint32_t all = session.channels.size() >= 32 ? ~0u : (1u << session.channels.size()) - 1;
        std::uint64_t complete = 0, bad_flags = 0;
        for (const auto& [sequence, seen] : session.seen) {
            if (seen.mask == all && seen.first_copies == 1) ++complete;
            if (seen.first_copies != 1) ++bad_flags;
        }
        out << (s ? "," : "") << R"({"token":")" << hex(session.token) << R"(","sequences":)" << session.seen.size()
            << R"(,"complete":)" << complete << R"(,"bad_flags":)" << bad_flags << R"(,"forwarded":)"
            << session.forwarded << R"(,"channels":[)";
        for (std::size_t c = 0; c < session.channels.size(); ++c) {
            const ChannelRecord& r = session.channels[c];
            out << (c ? "," : "") << R"({"id":)" << r.id << R"(,"name":")" << r.name << R"(","data":)" << r.data
                << R"(,"copies":)" << r.copies << R"(,"small":)" << r.small << R"(,"pings":)" << r.pings
                << R"(,"down":)" << r.down << R"(,"announces":)" << r.announces
                << R"(,"port":)" << ntohs(r.address.sin_port) << "}";
        }
        out << "]}";
    }
    out << "]}";
    std::cout << out.str() << std::endl;
}

bool Aggregator::handle_line(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "quit") {
        save_state();
        return false;
    }
    if (command == "stats") {
        print_stats();
    } else if (command == "impair") {
        std::string name, spec;
        in >> name >> spec;
        const auto settings = aggregator::parse_impairment(spec);
        if (!settings) {
            std::cout << "error: bad impairment" << std::endl;
            return true;
        }
        impair(name, *settings);
        std::cout << "ok" << std::endl;
    } else if (command == "acks") {
        std::string value;
        in >> value;
        acks_ = value != "off";
        std::cout << "ok" << std::endl;
    } else if (command == "drop-next") {
        in >> drop_next_;
        std::cout << "ok" << std::endl;
    } else if (command == "forge") {
        std::uint32_t ahead = 0;
        std::string name;
        in >> ahead >> name;
        std::cout << (forge(ahead, name) ? "ok" : "error: no such channel") << std::endl;
    } else if (command == "reset") {
        for (Session& session : sessions_) {
            session.seen.clear();
            session.seen_order.clear();
            for (ChannelRecord& r : session.channels) r.data = r.copies = r.small = r.down = 0;
        }
        std::cout << "ok" << std::endl;
    } else if (!command.empty()) {
        std::cout << "error: unknown command" << std::endl;
    }
    return true;
}

void Aggregator::save_state() {
    if (state_file_.empty()) return;
    std::ofstream out(state_file_ + ".tmp");
    for (const Session& session : sessions_) {
        for (const ChannelRecord& r : session.channels) {
            out << hex(session.token) << ' ' << r.id << ' ' << r.name << ' ' << r.address.sin_addr.s_addr << ' '
                << r.address.sin_port << '\n';
        }
    }
    for (const Session& session : sessions_) out << "sequence " << hex(session.token) << ' ' << session.next_sequence << '\n';
    out.close();
    std::rename((state_file_ + ".tmp").c_str(), state_file_.c_str());
}

void Aggregator::load_state() {
    if (state_file_.empty()) return;
    std::ifstream in(state_file_);
    std::string token_hex, name;
    unsigned id = 0, address = 0, port = 0;
    auto token_of = [](const std::string& text) {
        ostrelwire::SessionToken token{};
        for (std::size_t i = 0; i < 16 && 2 * i + 1 < text.size(); ++i) {
            token[i] = static_cast<std::uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
        }
        return token;
    };
    std::vector<std::pair<ostrelwire::SessionToken, std::uint32_t>> sequences;
    while (in >> token_hex) {
        if (token_hex == "sequence") {
            std::uint32_t next = 0;
            in >> token_hex >> next;
            sequences.emplace_back(token_of(token_hex), next);
            continue;
        }
        if (!(in >> id >> name >> address >> port)) break;
        ostrelwire::ChannelAnnounce announce;
        announce.session_token = token_of(token_hex);
        announce.channel.id = static_cast<std::uint16_t>(id);
        announce.channel.name = name;
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = address;
        from.sin_port = static_cast<std::uint16_t>(port);
        learn(announce, from);
    }
    // The client drops what lies behind the sequence it expects, so a restart goes on from there.
    for (const auto& [token, next] : sequences) session_for(token).next_sequence = next;
}

void Aggregator::run() {
    std::string line_buffer;
    for (;;) {
        std::vector<pollfd> fds{{STDIN_FILENO, POLLIN, 0}, {socket_, POLLIN, 0}};
        for (const Session& session : sessions_) fds.push_back({session.wireguard, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), poll_timeout_ms()) < 0 && errno != EINTR) return;
        send_scheduled();
        flush_upstream();
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char chunk[512];
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof(chunk));
            if (n <= 0) return;
            line_buffer.append(chunk, static_cast<std::size_t>(n));
            for (auto end = line_buffer.find('\n'); end != std::string::npos; end = line_buffer.find('\n')) {
                const std::string line = line_buffer.substr(0, end);
                line_buffer.erase(0, end + 1);
                if (!handle_line(line)) return;
            }
        }
        if (fds[1].revents & POLLIN) serve_clients();
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents & POLLIN) serve_wireguard(sessions_[i - 2]);
        }
        send_scheduled();
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::string listen, wireguard, mode_name = "speed", state_file;
        std::uint32_t seed = 1;
        std::vector<std::pair<std::string, std::string>> impairments;
        std::map<std::string, unsigned> weights;
        for (int i = 1; i + 1 < argc; i += 2) {
            const std::string flag = argv[i], value = argv[i + 1];
            if (flag == "--listen") {
                listen = value;
            } else if (flag == "--wireguard") {
                wireguard = value;
            } else if (flag == "--mode") {
                mode_name = value;
            } else if (flag == "--seed") {
                seed = static_cast<std::uint32_t>(std::stoul(value));
            } else if (flag == "--state") {
                state_file = value;
            } else if (flag == "--weight") {
                const auto equals = value.find('=');
                if (equals == std::string::npos) throw std::runtime_error("--weight NAME=N");
                weights[value.substr(0, equals)] = static_cast<unsigned>(std::stoul(value.substr(equals + 1)));
            } else if (flag == "--impair") {
                const auto equals = value.find('=');
                if (equals == std::string::npos) throw std::runtime_error("--impair NAME=SPEC");
                impairments.emplace_back(value.substr(0, equals), value.substr(equals + 1));
            } else {
                throw std::runtime_error("unknown option " + flag);
            }
        }
        if (listen.empty() || wireguard.empty()) throw std::runtime_error("--listen and --wireguard are required");
        const Mode mode = mode_name == "redundant" ? Mode::Redundant : mode_name == "quality" ? Mode::Quality : Mode::Speed;
        Aggregator aggregator(parse_endpoint(listen), parse_endpoint(wireguard), mode, seed, state_file);
        aggregator.weights = weights;
        for (const auto& [name, spec] : impairments) {
            const auto settings = aggregator::parse_impairment(spec);
            if (!settings) throw std::runtime_error("bad impairment " + spec);
            aggregator.impair(name, *settings);
        }
        std::cout << "ready" << std::endl;
        aggregator.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "test-aggregator: %s\n", e.what());
        return 2;
    }
    return 0;
}
