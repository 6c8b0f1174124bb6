#include "tunnel/wireguard/packet_queue.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pellora::wireguard {
namespace {

std::vector<std::uint8_t> packet(std::size_t size, std::uint8_t mark) { return std::vector<std::uint8_t>(size, mark); }

TEST(PacketQueue, KeepsOrderAndDropsTheOldestWhenFull) {
    struct Case { const char* name; std::size_t size; std::size_t pushed; std::size_t first_kept; };
    const Case cases[] = {
        {"below both limits", 100, 10, 0},
        {"count limit", 100, PacketQueue::max_packets + 3, 3},
        {"byte limit", 20'000, 5, 2},  // three of 20 kB fill 64 KiB
    };
    for (const Case& c : cases) {
        PacketQueue queue;
        for (std::size_t i = 0; i < c.pushed; ++i) ASSERT_TRUE(queue.push(packet(c.size, static_cast<std::uint8_t>(i))));
        for (std::size_t expected = c.first_kept; expected < c.pushed; ++expected) {
            ASSERT_FALSE(queue.empty()) << c.name;
            EXPECT_EQ(queue.front().size(), c.size) << c.name;
            EXPECT_EQ(queue.front()[0], static_cast<std::uint8_t>(expected)) << c.name;
            queue.pop();
        }
        EXPECT_TRUE(queue.empty()) << c.name;
    }
}

TEST(PacketQueue, CompactsAfterPartialDrainAndRefusesOversizedPackets) {
    PacketQueue queue;
    for (std::uint8_t i = 0; i < 3; ++i) queue.push(packet(20'000, i));
    queue.pop();
    queue.pop();
    ASSERT_TRUE(queue.push(packet(40'000, 9)));  // fits only once the survivor moved to the front
    EXPECT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.front()[19'999], 2);
    queue.pop();
    EXPECT_EQ(queue.front()[39'999], 9);
    EXPECT_FALSE(queue.push(packet(PacketQueue::storage_bytes + 1, 1)));
}

}  // namespace
}  // namespace pellora::wireguard
