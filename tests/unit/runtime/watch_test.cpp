#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "runtime_test_support.hpp"

#include <boost/asio/co_spawn.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellora::runtime {
namespace {

using pellora::testing::eventually;

TEST(WatchCellTest, EveryChangeWakesEveryWaiter) {
    Runtime runtime(2);
    WatchCell<std::string> cell("disconnected");
    constexpr std::size_t waiters = 5;
    const std::vector<std::string> changes = {"connecting", "connected", "disconnecting"};

    std::mutex seen_mutex;
    std::vector<std::vector<std::string>> seen(waiters);
    std::atomic<std::size_t> finished = 0;
    for (std::size_t w = 0; w < waiters; ++w) {
        boost::asio::co_spawn(runtime.executor(), [&, w]() -> Task<void> {
            std::uint64_t version = cell.get().version;
            for (std::size_t i = 0; i < changes.size(); ++i) {
                auto next = co_await cell.changed(version);
                version = next.version;
                std::lock_guard guard(seen_mutex);
                seen[w].push_back(next.value);
            }
        }, [&](std::exception_ptr) { ++finished; });
    }
    for (const auto& change : changes) {
        ASSERT_TRUE(eventually([&] { return cell.waiting() == waiters; }));
        cell.set(change);
    }
    ASSERT_TRUE(eventually([&] { return finished == waiters; }));
    for (const auto& values : seen) EXPECT_EQ(values, changes);
}

TEST(WatchCellTest, StaleVersionReturnsLatestAtOnce) {
    Runtime runtime(1);
    WatchCell<int> cell(0);
    EXPECT_EQ(cell.get().version, 0u);
    cell.set(1);
    cell.set(2);
    auto latest = cell.get();
    EXPECT_EQ(latest.value, 2);
    EXPECT_EQ(latest.version, 2u);

    // A waiter that missed both changes gets the newest value without waiting for a third.
    auto result = runtime.block_on(cell.changed(0));
    EXPECT_EQ(result.value, 2);
    EXPECT_EQ(result.version, 2u);
    EXPECT_EQ(cell.waiting(), 0u);
}

// As when a tunnel's thread reports the loop's end after the core's runtime is gone: the waiting
// task went with its runtime, and the change reaches nothing of it.
TEST(WatchCellTest, AChangeAfterTheWaitersRuntimeEndedTouchesNothing) {
    WatchCell<int> cell(0);
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watched = held;
    {
        Runtime runtime(2);
        runtime.spawn_detached([](WatchCell<int>& cell, std::shared_ptr<int>) -> Task<void> {
            (void)co_await cell.changed(0);
        }(cell, std::move(held)), "watch");
        ASSERT_TRUE(eventually([&] { return cell.waiting() == 1; }));
    }
    EXPECT_TRUE(watched.expired()) << "the waiting task was freed with its runtime";
    std::thread([&] { cell.set(1); }).join();
    EXPECT_EQ(cell.get().value, 1);
}

}  // namespace
}  // namespace pellora::runtime
