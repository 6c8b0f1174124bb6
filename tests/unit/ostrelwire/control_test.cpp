#include "ostrelwire/control.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace pellora::ostrelwire {
namespace {

using Bytes = std::vector<std::uint8_t>;

SessionToken token() {
    SessionToken t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(0x10 + i);
    return t;
}

ChannelAnnounce eth0_announce(BondingMode mode = BondingMode::Speed) {
    return {token(), {.id = 0x0102, .name = "eth0", .interface_type = InterfaceType::Cellular}, mode};
}

Bytes eth0_announce_wire() {
    Bytes wire = {0x00, 0x00, 0x00, 0x00};
    for (auto b : token()) wire.push_back(b);
    const Bytes rest = {0x02, 0x01,                                      // id
                        0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // name length
                        'e',  't',  'h',  '0',                           // name
                        0x02, 0x00, 0x00, 0x00,                          // Cellular
                        0x00, 0x00, 0x00, 0x00};                         // Speed
    wire.insert(wire.end(), rest.begin(), rest.end());
    return wire;
}

TEST(ControlMessage, GoldenVectorsRoundTrip) {
    struct Case {
        ControlMessage message;
        Bytes wire;
    };
    const Case cases[] = {
        {Ping{3, 1}, {0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {ChannelAck{0x0A0B}, {0x01, 0x00, 0x00, 0x00, 0x0B, 0x0A}},
        {Pong{5, 0x11223344, 0xAABBCCDD},
         {0x03, 0x00, 0x00, 0x00, 0x05, 0x00, 0x44, 0x33, 0x22, 0x11, 0xDD, 0xCC, 0xBB, 0xAA}},
        {eth0_announce(), eth0_announce_wire()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encoded_size(c.message), c.wire.size());
        EXPECT_EQ(encode(c.message), c.wire);
        auto back = decode(c.wire);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, c.message);
    }
}

TEST(ControlMessage, AnnounceSizeFollowsNameAndCarriesModeIndex) {
    EXPECT_EQ(encode(eth0_announce()).size(), 42u);
    ChannelAnnounce long_name = eth0_announce();
    long_name.channel.name = "enp0s31f6";
    EXPECT_EQ(encode(long_name).size(), 38u + 9u);

    const Bytes quality = encode(eth0_announce(BondingMode::Quality));
    EXPECT_EQ(Bytes(quality.begin() + 38, quality.end()), (Bytes{0x02, 0x00, 0x00, 0x00}));
}

TEST(ControlMessage, EncodeToRefusesShortBuffer) {
    Bytes out(9, 0xEE);
    auto result = encode_to(Ping{3, 1}, out);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(out, Bytes(9, 0xEE));
}

TEST(ControlMessage, DecodeFailures) {
    auto with = [](std::size_t offset, Bytes replacement) {
        Bytes wire = eth0_announce_wire();
        std::copy(replacement.begin(), replacement.end(), wire.begin() + static_cast<std::ptrdiff_t>(offset));
        return wire;
    };
    auto truncated = [](Bytes wire, std::size_t keep) {
        wire.resize(keep);
        return wire;
    };
    const Bytes pong = encode(Pong{1, 2, 3});
    struct Case {
        const char* what;
        Bytes wire;
        ErrorKind kind;
    };
    const Case cases[] = {
        {"empty", {}, ErrorKind::UnexpectedEof},
        {"tag only partly there", {0x02, 0x00}, ErrorKind::UnexpectedEof},
        {"tag 4", {0x04, 0x00, 0x00, 0x00, 0x03, 0x00}, ErrorKind::InvalidData},
        {"tag with high bits", {0x02, 0x00, 0x00, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00}, ErrorKind::InvalidData},
        {"interface type 4", with(34, {0x04}), ErrorKind::InvalidData},
        {"mode 3", with(38, {0x03}), ErrorKind::InvalidData},
        {"name not UTF-8", with(30, {0xC0, 0x80}), ErrorKind::InvalidData},
        {"name with a lone surrogate", with(30, {0xED, 0xA0, 0x80}), ErrorKind::InvalidData},
        {"name above U+10FFFF", with(30, {0xF4, 0x90, 0x80, 0x80}), ErrorKind::InvalidData},
        {"name ending inside a sequence", with(33, {0xE2}), ErrorKind::InvalidData},
        {"name length past the data", with(22, {0x05}), ErrorKind::UnexpectedEof},
        {"huge name length", with(22, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), ErrorKind::UnexpectedEof},
        {"announce cut in the token", truncated(eth0_announce_wire(), 12), ErrorKind::UnexpectedEof},
        {"announce cut before the mode", truncated(eth0_announce_wire(), 40), ErrorKind::UnexpectedEof},
        {"pong cut short", truncated(pong, 13), ErrorKind::UnexpectedEof},
        {"ack cut short", {0x01, 0x00, 0x00, 0x00, 0x05}, ErrorKind::UnexpectedEof},
    };
    for (const Case& c : cases) {
        auto result = decode(c.wire);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().kind, c.kind) << c.what << ": " << result.error().message;
    }
}

TEST(ControlMessage, TrailingBytesAndMultibyteNamesDecode) {
    Bytes pong = encode(Pong{7, 100, 200});
    pong.insert(pong.end(), {0xFF, 0xFF, 0xFF});
    auto decoded = decode(pong);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::get<Pong>(*decoded).client_timestamp_us, 200u);

    ChannelAnnounce accented = eth0_announce();
    accented.channel.name = "w\xC3\xA9lan\xF0\x9F\x93\xB6";
    auto back = decode(encode(accented));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<ChannelAnnounce>(*back), accented);
}

}  // namespace
}  // namespace pellora::ostrelwire
