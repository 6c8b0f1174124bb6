// Replaces the global allocator for this executable only, to prove the per-datagram calls of the
// bonding core allocate nothing once warmed up.
#include "ostrelwire/control.hpp"
#include "ostrelwire/header.hpp"
#include "tunnel/bonding/reorder_buffer.hpp"
#include "tunnel/bonding/scheduler.hpp"

#include "fakes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};

void* allocate(std::size_t size) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    const auto a = static_cast<std::size_t>(align);
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
    throw std::bad_alloc();
}

// Counts allocations made while alive.
class AllocationCounter {
public:
    AllocationCounter() {
        allocations = 0;
        counting = true;
    }
    ~AllocationCounter() { counting = false; }
    std::size_t count() const { return allocations.load(); }
};

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace pellora::bonding {
namespace {

using namespace std::chrono_literals;

TEST(NoAllocationPerDatagram, CounterSeesAllocations) {
    AllocationCounter counter;
    auto* p = new int(1);
    delete p;
    EXPECT_EQ(counter.count(), 1u);
}

TEST(NoAllocationPerDatagram, HeaderAndPongCodecs) {
    std::array<std::uint8_t, 1516> buffer{};
    const auto pong = ostrelwire::encode(ostrelwire::Pong{1, 2, 3});
    AllocationCounter counter;
    for (std::uint32_t seq = 0; seq < 1000; ++seq) {
        const ostrelwire::BondingHeader header{.channel_id = 1, .sequence = seq, .payload_len = 1400};
        ASSERT_TRUE(header.write_to(buffer));
        ASSERT_TRUE(ostrelwire::BondingHeader::read_from(buffer));
        ASSERT_TRUE(ostrelwire::decode(pong));
    }
    EXPECT_EQ(counter.count(), 0u);
}

TEST(NoAllocationPerDatagram, SelectChannelsInEveryMode) {
    testing::FakeClock clock;
    ChannelManager manager = testing::make_manager();
    for (const char* name : {"eth0", "wlan0", "wwan0"}) testing::add(manager, name, clock).state = ChannelState::Active;
    manager.channels[1].tx_bps = 20'000'000;
    PacketScheduler scheduler;
    PacketScheduler::Selection selection;
    selection.reserve(8);
    scheduler.select_channels(manager.channels, 1400, BondingMode::Speed, selection);  // creates the deficits

    AllocationCounter counter;
    for (int i = 0; i < 3000; ++i) {
        for (BondingMode mode : {BondingMode::Speed, BondingMode::Redundant, BondingMode::Quality}) {
            scheduler.select_channels(manager.channels, static_cast<std::size_t>(i % 1500), mode, selection);
            ASSERT_FALSE(selection.empty());
        }
    }
    EXPECT_EQ(counter.count(), 0u);
}

TEST(NoAllocationPerDatagram, ReorderInsertAndFlush) {
    testing::FakeClock clock;
    ReorderBuffer buffer(10, clock);
    ReorderBuffer::Released released;
    released.reserve(2 * ReorderBuffer::MAX_PENDING);
    constexpr std::uint32_t count = 20'000;
    std::vector<ReorderBuffer::Payload> payloads(count, ReorderBuffer::Payload(1400));

    AllocationCounter counter;
    // Two paths interleaved, one running eight datagrams ahead of the other, plus duplicates,
    // late copies and a forged far-off number now and then.
    for (std::uint32_t i = 0; i < count; i += 16) {
        for (std::uint32_t k = 0; k < 8; ++k) buffer.insert(i + 2 * k + 1, std::move(payloads[i + 2 * k + 1]), released);
        buffer.insert(i + 3, {}, released);
        buffer.insert(0x80000000u + i, {}, released);
        for (std::uint32_t k = 0; k < 8; ++k) buffer.insert(i + 2 * k, std::move(payloads[i + 2 * k]), released);
        clock.advance(1ms);
        buffer.flush_expired(released);
        released.clear();
    }
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_EQ(buffer.next_expected(), count);
}

}  // namespace
}  // namespace pellora::bonding
