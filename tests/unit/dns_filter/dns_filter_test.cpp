#include "dns_filter/dns_filter.hpp"
#include "dns_filter/packet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellora::dns_filter {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

Bytes encode_name(const std::string& name) {
    Bytes out;
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto dot = name.find('.', start);
        const auto label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

struct QuerySpec {
    std::string name = "ads.example.com";
    std::uint16_t qtype = dns_type_a;
    std::uint16_t qdcount = 1;
    bool response = false;
    std::uint16_t dest_port = 53;
    std::uint16_t fragment = 0;  // flags and fragment offset word
    Bytes raw_name;              // overrides name when set
};

Bytes dns_message(const QuerySpec& q) {
    Bytes m;
    put16(m, 0xbeef);
    put16(m, q.response ? 0x8180 : 0x0100);
    put16(m, q.qdcount);
    put16(m, 0);
    put16(m, 0);
    put16(m, 0);
    const Bytes name = q.raw_name.empty() ? encode_name(q.name) : q.raw_name;
    m.insert(m.end(), name.begin(), name.end());
    put16(m, q.qtype);
    put16(m, 1);
    return m;
}

// IPv4 (with one 4-byte option, so the header length is honoured) + UDP + DNS query.
Bytes query_packet(const QuerySpec& q) {
    const Bytes msg = dns_message(q);
    Bytes p = {0x46, 0x00, 0, 0, 0x12, 0x34};
    put16(p, q.fragment);
    p.insert(p.end(), {17, 17, 0, 0, 10, 8, 0, 2, 10, 8, 0, 1, 1, 1, 0, 0});
    p[8] = 33;  // TTL
    p[9] = 17;  // UDP
    put16(p, 40000);
    put16(p, q.dest_port);
    put16(p, static_cast<std::uint16_t>(msg.size() + 8));
    put16(p, 0x1111);
    p.insert(p.end(), msg.begin(), msg.end());
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    return p;
}

DnsFilter filter_blocking(std::initializer_list<const char*> blocked) {
    DnsFilter f;
    for (const char* d : blocked) f.blocklist->insert(d);
    return f;
}

TEST(DnsFilterPacket, BlockedAnswersHaveExactBytes) {
    struct Case { std::uint16_t qtype; std::uint16_t flags; std::uint16_t ancount; Bytes answer; };
    const Case cases[] = {
        {dns_type_a, 0x8180, 1, {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 0, 0, 0, 0}},
        {dns_type_aaaa, 0x8180, 1, {0xc0, 0x0c, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16,
                                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {15 /* MX */, 0x8183, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.qtype);
        QuerySpec spec;
        spec.qtype = c.qtype;
        const auto query = parse_dns_query(dns_message(spec));
        ASSERT_TRUE(query);
        const Bytes reply = synthesize_blocked_response(*query);

        Bytes expected;
        put16(expected, 0xbeef);
        put16(expected, c.flags);
        put16(expected, 1);
        put16(expected, c.ancount);
        put16(expected, 0);
        put16(expected, 0);
        expected.insert(expected.end(), query->question.begin(), query->question.end());
        expected.insert(expected.end(), c.answer.begin(), c.answer.end());
        EXPECT_EQ(reply, expected);
    }
}

TEST(DnsFilterPacket, ReplyPacketSwapsAddressesAndPortsWithValidChecksum) {
    const DnsFilter filter = filter_blocking({"example.com"});
    const Bytes packet = query_packet({});
    const auto reply = filter.process_packet(packet);
    ASSERT_TRUE(reply);
    const Bytes& r = *reply;
    const std::size_t header = 24;
    ASSERT_EQ(r.size(), header + 8 + dns_message({}).size() + 16);
    EXPECT_EQ((r[2] << 8) | r[3], static_cast<int>(r.size()));
    EXPECT_EQ(r[8], 64);                                   // TTL
    EXPECT_EQ(Bytes(r.begin() + 4, r.begin() + 6), Bytes(packet.begin() + 4, packet.begin() + 6));  // id kept
    EXPECT_EQ(Bytes(r.begin() + 12, r.begin() + 16), Bytes(packet.begin() + 16, packet.begin() + 20));
    EXPECT_EQ(Bytes(r.begin() + 16, r.begin() + 20), Bytes(packet.begin() + 12, packet.begin() + 16));
    EXPECT_EQ(Bytes(r.begin() + 20, r.begin() + 24), Bytes(packet.begin() + 20, packet.begin() + 24));  // option
    EXPECT_EQ(internet_checksum(std::span(r).first(header)), 0);
    EXPECT_EQ((r[header] << 8) | r[header + 1], 53);
    EXPECT_EQ((r[header + 2] << 8) | r[header + 3], 40000);
    EXPECT_EQ((r[header + 4] << 8) | r[header + 5], static_cast<int>(r.size() - header));
    EXPECT_EQ(r[header + 6] | r[header + 7], 0);
    EXPECT_EQ(*filter.queries_total, 1u);
    EXPECT_EQ(*filter.queries_blocked, 1u);
}

TEST(DnsFilterPacket, PacketsThatPassUnparsed) {
    Bytes pointer_name = {0xc0, 0x0c};
    Bytes bad_utf8 = {2, 0xc3, 0x28, 3, 'c', 'o', 'm', 0};
    Bytes truncated = {3, 'a', 'd', 's', 7, 'e', 'x'};
    Bytes many_labels;
    for (int i = 0; i < 129; ++i) many_labels.insert(many_labels.end(), {1, 'a'});
    many_labels.push_back(0);
    struct Case { const char* what; QuerySpec spec; };
    const Case cases[] = {
        {"response", {.response = true}},
        {"two questions", {.qdcount = 2}},
        {"mDNS port", {.dest_port = 5353}},
        {"more fragments", {.fragment = 0x2000}},
        {"fragment offset", {.fragment = 0x0010}},
        {"compression pointer", {.raw_name = pointer_name}},
        {"label not UTF-8", {.raw_name = bad_utf8}},
        {"name past the end", {.raw_name = truncated}},
        {"129 labels", {.raw_name = many_labels}},
        {"root name", {.raw_name = Bytes{0}}},
    };
    const DnsFilter filter = filter_blocking({"example.com", "a", "com"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes packet = query_packet(c.spec);
        if (c.spec.raw_name == truncated) packet.resize(packet.size() - 4);  // drop QTYPE/QCLASS too
        EXPECT_FALSE(filter.process_packet(packet));
    }
    EXPECT_EQ(*filter.queries_blocked, 0u);
}

TEST(DnsFilterPacket, NonUdpAndShortPacketsPass) {
    const DnsFilter filter = filter_blocking({"example.com"});
    Bytes tcp = query_packet({});
    tcp[9] = 6;
    Bytes v6 = query_packet({});
    v6[0] = 0x60;
    Bytes short_packet = query_packet({});
    short_packet.resize(39);
    for (const Bytes& p : {tcp, v6, short_packet}) EXPECT_FALSE(filter.process_packet(p));
    EXPECT_EQ(*filter.queries_total, 0u);
}

TEST(DnsFilterPacket, LabelLimitIsInclusive) {
    std::string name;
    for (int i = 0; i < 128; ++i) name += i ? ".a" : "a";
    const auto query = parse_dns_query(dns_message({.name = name}));
    ASSERT_TRUE(query);
    EXPECT_EQ(query->domain, name);
}

TEST(DnsFilterDecision, AllowlistsBeatBlocklistAndParentsMatch) {
    struct Case { const char* domain; bool blocked; };
    DnsFilter filter = filter_blocking({"example.com", "tracker.net", "only.sub.org"});
    filter.secondary_allowlist->insert("safe.example.com");
    filter.primary_allowlist->insert("tracker.net");
    const Case cases[] = {
        {"example.com", true},
        {"ADS.Example.COM", true},
        {"a.b.example.com", true},
        {"safe.example.com", false},
        {"x.safe.example.com", false},
        {"tracker.net", false},
        {"sub.org", false},
        {"notexample.com", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filter.should_block(c.domain), c.blocked) << c.domain;
    }
}

TEST(DnsFilterDecision, DisabledFilterParsesNothing) {
    DnsFilter filter = filter_blocking({"example.com"});
    filter.enabled->store(false);
    EXPECT_FALSE(filter.process_packet(query_packet({})));
    EXPECT_FALSE(filter.should_block("example.com"));
    EXPECT_EQ(*filter.queries_total, 0u);
}

TEST(DnsFilterDecision, UnblockedQueryIsCountedAndPasses) {
    const DnsFilter filter = filter_blocking({"other.org"});
    QuerySpec spec;
    spec.name = "Www.Example.com";
    EXPECT_FALSE(filter.process_packet(query_packet(spec)));
    EXPECT_EQ(*filter.queries_total, 1u);
    EXPECT_EQ(*filter.queries_blocked, 0u);
}

}  // namespace
}  // namespace pellora::dns_filter
