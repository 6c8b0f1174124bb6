#include "tunnel/wireguard/keypair.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pellora::wireguard {
namespace {

struct Step { std::uint64_t counter; bool accepted; };
struct Case { const char* name; std::vector<Step> steps; };

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
    constexpr std::uint64_t w = ReplayWindow::size;
    const Case cases[] = {
        {"in order then a replay", {{0, true}, {1, true}, {2, true}, {1, false}, {0, false}}},
        {"reordered inside the window", {{5, true}, {3, true}, {4, true}, {3, false}, {6, true}}},
        {"oldest counter still inside", {{w, true}, {1, true}, {1, false}, {0, false}}},
        {"one beyond the window", {{w + 1, true}, {1, false}, {2, true}}},
        {"a jump clears stale bits", {{0, true}, {64, true}, {3 * w, true}, {3 * w - w + 1, true}, {3 * w, false}}},
        {"bits a lap ago do not linger", {{1, true}, {4107, true}, {4097, true}}},  // 4097 shares 1's slot
        {"counter limit", {{reject_after_messages - 1, true}, {reject_after_messages, false}}},
        {"window of at least 2048", {{3000, true}, {3000 - 2048, true}}},
    };
    for (const Case& c : cases) {
        ReplayWindow window;
        for (const Step& s : c.steps) {
            EXPECT_EQ(window.may_accept(s.counter), s.accepted) << c.name << " counter " << s.counter;
            EXPECT_EQ(window.accept(s.counter), s.accepted) << c.name << " counter " << s.counter;
        }
    }
}

TEST(ReplayWindow, MayAcceptChangesNothing) {
    ReplayWindow window;
    ASSERT_TRUE(window.may_accept(10'000));
    EXPECT_TRUE(window.accept(0)) << "a forged high counter that failed authentication must not move the window";
}

}  // namespace
}  // namespace pellora::wireguard
