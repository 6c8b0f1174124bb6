#include "tunnel/bonding/reorder_buffer.hpp"

#include "fakes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace pellora::bonding {
namespace {

using testing::FakeClock;
using namespace std::chrono_literals;

// Payloads carry their own sequence number, so a test reads what came out as numbers.
ReorderBuffer::Payload payload_for(std::uint32_t sequence) {
    return {static_cast<std::uint8_t>(sequence >> 24), static_cast<std::uint8_t>(sequence >> 16),
            static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence)};
}

std::vector<std::uint32_t> numbers(const ReorderBuffer::Released& released) {
    std::vector<std::uint32_t> out;
    for (const auto& p : released) {
        out.push_back((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3]);
    }
    return out;
}

class ReorderBufferTest : public ::testing::Test {
protected:
    std::vector<std::uint32_t> insert(std::uint32_t sequence) {
        ReorderBuffer::Released released;
        buffer.insert(sequence, payload_for(sequence), released);
        return numbers(released);
    }
    std::vector<std::uint32_t> insert_all(std::initializer_list<std::uint32_t> sequences) {
        std::vector<std::uint32_t> out;
        for (std::uint32_t s : sequences) {
            for (std::uint32_t r : insert(s)) out.push_back(r);
        }
        return out;
    }
    std::vector<std::uint32_t> flush() {
        ReorderBuffer::Released released;
        buffer.flush_expired(released);
        return numbers(released);
    }
    // Moves next_expected to `sequence` the way a sender that jumped does: a run of numbers there.
    // Two hops, so that the target is never just behind the current position.
    void jump_to(std::uint32_t sequence) {
        for (std::uint32_t target : {sequence + 0x80000000u, sequence}) {
            for (std::uint32_t i = 0; i < ReorderBuffer::RESYNC_RUN; ++i) insert(target - ReorderBuffer::RESYNC_RUN + i);
        }
        ASSERT_EQ(buffer.next_expected(), sequence);
    }

    using Seq = std::vector<std::uint32_t>;

    FakeClock clock;
    ReorderBuffer buffer{10, clock};
};

TEST_F(ReorderBufferTest, InOrderAndOneSwap) {
    EXPECT_EQ(insert(0), Seq{0});
    EXPECT_EQ(insert(1), Seq{1});
    EXPECT_EQ(insert(2), Seq{2});
    EXPECT_EQ(insert(4), Seq{});
    EXPECT_EQ(insert(3), (Seq{3, 4}));
    EXPECT_FALSE(buffer.has_pending());
    EXPECT_EQ(buffer.next_expected(), 5u);
}

TEST_F(ReorderBufferTest, DuplicatesAndLateArrivalsAreDropped) {
    EXPECT_EQ(insert_all({0, 2}), Seq{0});
    EXPECT_EQ(insert(2), Seq{});  // copy while the original is pending
    EXPECT_EQ(insert(1), (Seq{1, 2}));
    EXPECT_EQ(insert(2), Seq{});  // copy after delivery
    EXPECT_EQ(insert(0), Seq{});
    EXPECT_EQ(insert(3), Seq{3});
}

TEST_F(ReorderBufferTest, PendingCopyIsDroppedAfterLeavingTheDuplicateWindow) {
    const std::uint32_t far = SequenceWindow::CAPACITY + 900;
    EXPECT_EQ(insert(far), Seq{});
    for (std::uint32_t s = 0; s < SequenceWindow::CAPACITY + 100; ++s) ASSERT_EQ(insert(s), Seq{s});
    EXPECT_EQ(insert(far), Seq{});  // the window forgot `far`; the pending entry did not
    std::vector<std::uint32_t> rest;
    for (std::uint32_t s = SequenceWindow::CAPACITY + 100; s <= far; ++s) {
        for (std::uint32_t r : insert(s)) rest.push_back(r);
    }
    EXPECT_EQ(rest.size(), 801u);
    EXPECT_EQ(rest.back(), far);
    EXPECT_FALSE(buffer.has_pending());
}

TEST_F(ReorderBufferTest, TimeoutReleasesTheLowestAndWhatFollowsIt) {
    EXPECT_EQ(insert_all({0, 1, 3}), (Seq{0, 1}));
    clock.advance(9ms);
    EXPECT_EQ(insert(4), Seq{});
    EXPECT_EQ(flush(), Seq{});
    clock.advance(1ms);
    EXPECT_EQ(flush(), (Seq{3, 4}));
    EXPECT_EQ(buffer.next_expected(), 5u);
    EXPECT_EQ(insert(2), Seq{});
}

// After a run of losses, traffic past the gap is released ahead until it outweighs the gap, which
// is then skipped; a datagram already released ahead is stepped over rather than waited for.
TEST_F(ReorderBufferTest, GapWiderThanTheTrafficPastItIsSkippedOnceOutweighed) {
    EXPECT_EQ(insert(0), Seq{0});  // 1, 2 and 3 are lost
    const std::uint32_t expected_after[] = {1, 1, 7};
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(insert(4 + i), Seq{}) << i;
        clock.advance(10ms);
        EXPECT_EQ(flush(), Seq{4 + i}) << i;
        EXPECT_EQ(buffer.next_expected(), expected_after[i]) << i;
    }
    EXPECT_EQ(insert_all({2, 5}), Seq{});  // late, and a copy of one released ahead
    EXPECT_EQ(insert(7), Seq{7});

    // Late datagrams that close the gap step over the number that went out ahead.
    EXPECT_EQ(insert(10), Seq{});
    clock.advance(10ms);
    EXPECT_EQ(flush(), Seq{10});
    EXPECT_EQ(insert_all({8, 9}), (Seq{8, 9}));
    EXPECT_EQ(buffer.next_expected(), 11u);
    EXPECT_EQ(insert_all({10, 11}), Seq{11});
}

TEST_F(ReorderBufferTest, FlushLooksOnlyAtTheLowestPending) {
    EXPECT_EQ(insert_all({0, 1, 2, 3, 4}), (Seq{0, 1, 2, 3, 4}));
    EXPECT_EQ(insert(7), Seq{});
    clock.advance(29ms);
    EXPECT_EQ(insert(9), Seq{});
    clock.advance(1ms);
    EXPECT_EQ(flush(), Seq{7});
    EXPECT_EQ(buffer.next_expected(), 8u);
    EXPECT_EQ(buffer.pending_count(), 1u);

    // A later entry that has waited longer stays behind a fresher lower one.
    EXPECT_EQ(insert(11), Seq{});
    clock.advance(9ms);
    EXPECT_EQ(flush(), Seq{9});  // 9 waited 10 ms; 11 only 9 ms
    EXPECT_EQ(flush(), Seq{});
    clock.advance(1ms);
    EXPECT_EQ(flush(), Seq{11});
}

TEST_F(ReorderBufferTest, FullPendingReleasesEverythingAndSkipsTheGaps) {
    std::vector<std::uint32_t> released;
    for (std::uint32_t i = 1; i <= ReorderBuffer::MAX_PENDING; ++i) {
        const auto out = insert(2 * i);  // every odd number is missing
        if (i < ReorderBuffer::MAX_PENDING) {
            ASSERT_TRUE(out.empty()) << i;
        }
        released = out;
    }
    ASSERT_EQ(released.size(), ReorderBuffer::MAX_PENDING);
    for (std::size_t i = 0; i < released.size(); ++i) EXPECT_EQ(released[i], 2 * (i + 1));
    EXPECT_EQ(buffer.next_expected(), 2 * ReorderBuffer::MAX_PENDING + 1);
    EXPECT_EQ(insert_all({0, 1, 511}), Seq{});
    EXPECT_EQ(insert(1025), Seq{1025});
}

TEST_F(ReorderBufferTest, SequenceNumbersWrapAcrossTwoToTheThirtySecond) {
    jump_to(0xFFFFFFFDu);
    EXPECT_EQ(insert_all({1, 0xFFFFFFFFu, 0}), Seq{});
    EXPECT_EQ(insert(0xFFFFFFFEu), Seq{});
    EXPECT_EQ(insert(0xFFFFFFFDu), (Seq{0xFFFFFFFDu, 0xFFFFFFFEu, 0xFFFFFFFFu, 0, 1}));
    EXPECT_EQ(buffer.next_expected(), 2u);
    EXPECT_EQ(insert(0xFFFFFFFEu), Seq{});  // behind, across the wrap

    // The timeout flush orders across the wrap too.
    jump_to(0xFFFFFFFEu);
    EXPECT_EQ(insert_all({1, 0xFFFFFFFFu}), Seq{});
    clock.advance(10ms);
    EXPECT_EQ(flush(), (Seq{0xFFFFFFFFu, 1}));
    EXPECT_EQ(buffer.next_expected(), 2u);
}

TEST_F(ReorderBufferTest, ForgedFarAheadNumberDoesNotStallGenuineTraffic) {
    EXPECT_EQ(insert_all({0, 1}), (Seq{0, 1}));
    for (std::uint32_t forged : {1u << 16, 0x80000000u, 0xFFFFFFF0u, 2u + ReorderBuffer::MAX_AHEAD + 1}) {
        EXPECT_EQ(insert(forged), Seq{}) << forged;
    }
    EXPECT_EQ(insert(3), Seq{});
    clock.advance(10ms);
    EXPECT_EQ(flush(), Seq{3});  // the forged numbers never became pending
    EXPECT_EQ(buffer.next_expected(), 4u);
    EXPECT_EQ(insert(4 + ReorderBuffer::MAX_AHEAD), Seq{});  // the far edge of the window is still accepted
    EXPECT_EQ(buffer.pending_count(), 1u);

    // Forgeries interleaved with genuine traffic never add up to a resynchronisation.
    for (std::uint32_t s = 4; s < 4 + 3 * ReorderBuffer::RESYNC_RUN; ++s) {
        EXPECT_EQ(insert(0x90000000u + s), Seq{});
        EXPECT_EQ(insert(s), Seq{s});
    }
}

// A forged number within reach times out ahead of the genuine stream: it goes out on its own and
// the genuine datagrams below it keep being delivered in order, also those that reordered.
TEST_F(ReorderBufferTest, ForgedNumberThatTimesOutLeavesTheGenuineStreamFlowing) {
    for (std::uint32_t lead : {1'000u, ReorderBuffer::MAX_AHEAD}) {
        const std::uint32_t start = buffer.next_expected();
        const std::uint32_t forged = start + lead;
        EXPECT_EQ(insert(forged), Seq{}) << lead;
        clock.advance(10ms);
        EXPECT_EQ(flush(), Seq{forged}) << lead;
        EXPECT_EQ(buffer.next_expected(), start) << lead;
        for (std::uint32_t s = start; s < start + 200; s += 2) {
            ASSERT_EQ(insert(s + 1), Seq{}) << s;
            clock.advance(1ms);
            ASSERT_EQ(insert(s), (Seq{s, s + 1})) << s;
        }
        EXPECT_EQ(insert(start + 201), Seq{});
        clock.advance(10ms);
        EXPECT_EQ(flush(), Seq{start + 201}) << lead;  // a genuine loss of one is still skipped
        EXPECT_EQ(buffer.next_expected(), start + 202) << lead;
    }
}

TEST_F(ReorderBufferTest, SustainedJumpIsFollowedAndPendingHandedOver) {
    EXPECT_EQ(insert_all({0, 2}), Seq{0});
    const std::uint32_t restart = 5'000'000;
    for (std::uint32_t i = 0; i + 1 < ReorderBuffer::RESYNC_RUN; ++i) EXPECT_EQ(insert(restart + i), Seq{});
    EXPECT_EQ(insert(restart + ReorderBuffer::RESYNC_RUN - 1), (Seq{2, restart + ReorderBuffer::RESYNC_RUN - 1}));
    EXPECT_EQ(insert(restart + ReorderBuffer::RESYNC_RUN), Seq{restart + ReorderBuffer::RESYNC_RUN});
    EXPECT_EQ(insert(1), Seq{});  // the old stream is now far behind
}

TEST(SequenceWindow, ForgetsTheOldestBeyondCapacity) {
    SequenceWindow window;
    for (std::uint32_t s = 0; s < SequenceWindow::CAPACITY; ++s) window.insert(s * 7919u);
    EXPECT_TRUE(window.contains(0));
    window.insert(0xABCDEF01u);
    EXPECT_FALSE(window.contains(0));
    EXPECT_TRUE(window.contains(7919u));
    EXPECT_TRUE(window.contains(0xABCDEF01u));
    // Churn far past capacity: every held number stays findable after many backward shifts.
    for (std::uint32_t s = 0; s < 5 * SequenceWindow::CAPACITY; ++s) window.insert(0x10000000u + s * 13u);
    EXPECT_EQ(window.size(), SequenceWindow::CAPACITY);
    for (std::uint32_t s = 4 * SequenceWindow::CAPACITY; s < 5 * SequenceWindow::CAPACITY; ++s) {
        ASSERT_TRUE(window.contains(0x10000000u + s * 13u)) << s;
    }
    EXPECT_FALSE(window.contains(0x10000000u + (4 * SequenceWindow::CAPACITY - 1) * 13u));
}

}  // namespace
}  // namespace pellora::bonding
