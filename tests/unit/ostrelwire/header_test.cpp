#include "ostrelwire/header.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace pellora::ostrelwire {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(BondingHeader, GoldenVectors) {
    struct Case {
        BondingHeader header;
        Bytes wire;
    };
    const Case cases[] = {
        {{.channel_id = 2, .sequence = 1, .payload_len = 1400},
         {0xB0, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x05, 0x78, 0x00, 0x00}},
        {{.flags = FLAG_CONTROL, .channel_id = 3, .payload_len = 10},
         {0xB0, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00}},
        {{.flags = FLAG_REDUNDANT_COPY, .channel_id = 0xA1B2, .sequence = 0xC3D4E5F6, .reserved32 = 0x01020304,
          .payload_len = 0xFFFF, .reserved16 = 0x0506},
         {0xB0, 0x01, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0x05, 0x06}},
    };
    for (const Case& c : cases) {
        Bytes out(16, 0xEE);
        ASSERT_TRUE(c.header.write_to(out));
        EXPECT_EQ(out, c.wire);
        auto back = BondingHeader::read_from(c.wire);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c.header);
    }
}

TEST(BondingHeader, WriteNeedsSixteenBytesAndTouchesNoMore) {
    const BondingHeader header{.channel_id = 2, .sequence = 1, .payload_len = 1400};

    Bytes short_buffer(15, 0xEE);
    auto failed = header.write_to(short_buffer);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (Error{ErrorKind::InvalidInput, "Buffer too small for header"}));
    EXPECT_EQ(short_buffer, Bytes(15, 0xEE));

    Bytes exact(20, 0xEE);
    ASSERT_TRUE(header.write_to(std::span(exact).first(16)));
    EXPECT_EQ(exact[0], 0xB0);
    EXPECT_EQ(Bytes(exact.begin() + 16, exact.end()), Bytes(4, 0xEE));
}

TEST(BondingHeader, ReadRejectsShortDataAndWrongMagic) {
    struct Case {
        Bytes data;
        Error error;
    };
    Bytes fifteen(15, 0x00);
    fifteen[0] = 0xB0;
    Bytes wrong_magic(16, 0x00);
    wrong_magic[0] = 0xB1;
    const Case cases[] = {
        {{}, {ErrorKind::UnexpectedEof, "Data too short for header"}},
        {fifteen, {ErrorKind::UnexpectedEof, "Data too short for header"}},
        {wrong_magic, {ErrorKind::InvalidData, "Invalid magic byte"}},
    };
    for (const Case& c : cases) {
        auto result = BondingHeader::read_from(c.data);
        ASSERT_FALSE(result) << c.data.size();
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST(BondingHeader, ReadMasksFlagsKeepsReservedAndIgnoresTrailingBytes) {
    Bytes wire = {0xB0, 0xFF, 0x00, 0x07, 0x00, 0x00, 0x00, 0x09, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x02, 0xCA, 0xFE,
                  0x11, 0x22, 0x33};
    auto header = BondingHeader::read_from(wire);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->flags, 0x07);
    EXPECT_EQ(header->channel_id, 7);
    EXPECT_EQ(header->sequence, 9u);
    EXPECT_EQ(header->reserved32, 0xDEADBEEFu);
    EXPECT_EQ(header->payload_len, 2);
    EXPECT_EQ(header->reserved16, 0xCAFE);
    EXPECT_TRUE(header->is_control());
}

}  // namespace
}  // namespace pellora::ostrelwire
