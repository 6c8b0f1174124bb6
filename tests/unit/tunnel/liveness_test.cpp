#include "tunnel/liveness.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace pellora::tunnel {
namespace {

using namespace std::chrono_literals;

// A WireGuard message of `type` and `size` bytes; only the type byte and the size matter here.
std::vector<std::uint8_t> message(std::uint8_t type, std::size_t size) {
    std::vector<std::uint8_t> bytes(size, 0);
    bytes[0] = type;
    return bytes;
}

TEST(Liveness, WhatCallsForAnAnswerAndWhatIsOne) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> datagram;
        bool calls_for_answer;
        bool is_answer;
    };
    const Case cases[] = {
        {"handshake initiation", message(1, 148), true, false},
        {"handshake response", message(2, 92), true, true},
        {"cookie reply", message(3, 64), false, false},
        {"keepalive", message(4, 32), false, true},
        {"data", message(4, 32 + 16), true, true},
        {"unknown type", message(9, 100), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(calls_for_answer(c.datagram), c.calls_for_answer) << c.name;
        EXPECT_EQ(is_answer(c.datagram), c.is_answer) << c.name;
    }
    EXPECT_FALSE(calls_for_answer({}));
    EXPECT_FALSE(is_answer({}));
}

// The wait runs from the first unanswered send, however many follow, until an answer; keepalives
// and cookie replies neither start it nor end it.
TEST(Liveness, RelayAnswersAreOverdueFromTheFirstUnansweredSend) {
    RelayAnswers answers;
    const auto keepalive = message(4, 32);
    const auto initiation = message(1, 148);
    answers.sent(keepalive, 0s);
    EXPECT_FALSE(answers.overdue(100s, 30s));

    answers.sent(initiation, 10s);
    answers.sent(initiation, 15s);
    EXPECT_FALSE(answers.overdue(39s, 30s));
    answers.accepted(message(3, 64));
    EXPECT_TRUE(answers.overdue(40s, 30s));

    answers.accepted(message(2, 92));
    EXPECT_FALSE(answers.overdue(100s, 30s));
    answers.sent(message(4, 100), 100s);
    EXPECT_FALSE(answers.overdue(129s, 30s));
    EXPECT_TRUE(answers.overdue(130s, 30s));
}

TEST(Liveness, OutageTimerCountsOnlyAnUnbrokenSpell) {
    OutageTimer outage;
    EXPECT_FALSE(outage.lasted(50s, 20s));
    outage.holds(0s);
    outage.holds(15s);
    outage.ended();
    outage.holds(16s);
    EXPECT_FALSE(outage.lasted(35s, 20s));
    EXPECT_TRUE(outage.lasted(36s, 20s));
}

}  // namespace
}  // namespace pellora::tunnel
