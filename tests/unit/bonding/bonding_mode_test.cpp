#include "tunnel/bonding/bonding_mode.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace pellora::bonding {
namespace {

TEST(BondingMode, OnlyTheExactNames) {
    EXPECT_EQ(parse_bonding_mode("Speed"), BondingMode::Speed);
    EXPECT_EQ(parse_bonding_mode("Redundant"), BondingMode::Redundant);
    EXPECT_EQ(parse_bonding_mode("Quality"), BondingMode::Quality);
    for (std::string_view other : {"speed", "SPEED", "None", "", "Speed ", " Quality"}) {
        EXPECT_EQ(parse_bonding_mode(other), std::nullopt) << other;
    }
}

TEST(SessionToken, UuidTextForms) {
    const ostrelwire::SessionToken expected{0x0f, 0x3c, 0x2a, 0x9e, 0x51, 0xb4, 0x4c, 0x1e,
                                            0x9d, 0x3a, 0x7b, 0x2e, 0x6f, 0x1a, 0x8c, 0x40};
    struct Case {
        std::string_view text;
        bool parses;
    };
    constexpr Case cases[] = {
        {"0f3c2a9e-51b4-4c1e-9d3a-7b2e6f1a8c40", true},
        {"0F3C2A9E-51B4-4C1E-9D3A-7B2E6F1A8C40", true},
        {"0f3c2a9e51b44c1e9d3a7b2e6f1a8c40", true},
        {"{0f3c2a9e-51b4-4c1e-9d3a-7b2e6f1a8c40}", true},
        {"urn:uuid:0f3c2a9e-51b4-4c1e-9d3a-7b2e6f1a8c40", true},
        {"URN:UUID:0f3c2a9e-51b4-4c1e-9d3a-7b2e6f1a8c40", true},
        {"0f3c2a9e-51b4-4c1e-9d3a-7b2e6f1a8c4", false},     // one digit short
        {"0f3c2a9e-51b44-c1e-9d3a-7b2e6f1a8c40", false},    // hyphen misplaced
        {"0f3c2a9e-51b4-4c1e-9d3a-7b2e6f1a8c4g", false},    // not hexadecimal
        {"{0f3c2a9e51b44c1e9d3a7b2e6f1a8c40", false},       // unbalanced brace
        {"Zx8k2pQ9rT4vW7yB1nM5cL3d", false},                // the relay's random token form
        {"", false},
    };
    for (const Case& c : cases) {
        const auto token = parse_session_token(c.text);
        ASSERT_EQ(token.has_value(), c.parses) << c.text;
        if (token) {
            EXPECT_EQ(*token, expected) << c.text;
        }
    }
}

}  // namespace
}  // namespace pellora::bonding
