#include "runtime/async_mutex.hpp"
#include "runtime/async_rwlock.hpp"
#include "runtime/runtime.hpp"
#include "runtime_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellora::runtime {
namespace {

namespace asio = boost::asio;
using pellora::testing::eventually;

// Hands the worker to whatever else is queued, so that a broken lock would interleave.
Task<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(AsyncRwLockTest, QueuedReadersBlockNoWorker) {
    Runtime runtime(2);
    AsyncRwLock<int> lock(7);
    auto writer = lock.try_write();
    ASSERT_TRUE(writer.has_value());

    std::atomic<int> readers_done = 0;
    for (int i = 0; i < 100; ++i) {
        asio::co_spawn(runtime.executor(), [&]() -> Task<void> {
            auto value = co_await lock.read();
            if (*value == 8) ++readers_done;
        }, asio::detached);
    }
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 100; }));

    // Both workers are free although 100 coroutines wait: an unrelated timer task still runs.
    int unrelated = runtime.block_on([]() -> Task<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        co_return 42;
    }());
    EXPECT_EQ(unrelated, 42);
    EXPECT_EQ(readers_done, 0);

    **writer = 8;
    writer.reset();
    EXPECT_EQ(lock.waiting(), 0u) << "a writer's release admits every reader queued behind it at once";
    EXPECT_TRUE(eventually([&] { return readers_done == 100; }));
}

TEST(AsyncRwLockTest, WritersAreExclusiveAndReadersNeverSeeThemInside) {
    Runtime runtime(4);
    AsyncRwLock<int> lock(0);
    std::atomic<int> writers_inside = 0;
    std::atomic<int> readers_inside = 0;
    std::atomic<int> violations = 0;
    constexpr int writers = 8;
    constexpr int rounds = 100;

    auto writer = [&]() -> Task<void> {
        for (int i = 0; i < rounds; ++i) {
            auto value = co_await lock.write();
            if (++writers_inside != 1 || readers_inside != 0) ++violations;
            int before = *value;
            co_await yield();
            *value = before + 1;  // a lost update if anyone else got in meanwhile
            --writers_inside;
        }
    };
    auto reader = [&]() -> Task<void> {
        for (int i = 0; i < rounds; ++i) {
            auto value = co_await lock.read();
            ++readers_inside;
            if (writers_inside != 0) ++violations;
            co_await yield();
            --readers_inside;
        }
    };
    std::atomic<int> finished = 0;
    for (int i = 0; i < writers; ++i) {
        asio::co_spawn(runtime.executor(), writer(), [&](std::exception_ptr) { ++finished; });
        asio::co_spawn(runtime.executor(), reader(), [&](std::exception_ptr) { ++finished; });
    }
    ASSERT_TRUE(eventually([&] { return finished == 2 * writers; }));
    EXPECT_EQ(violations, 0);
    EXPECT_EQ(*lock.try_read().value(), writers * rounds);
}

TEST(AsyncRwLockTest, TryLocksRespectHoldersAndQueue) {
    Runtime runtime(1);
    AsyncRwLock<int> lock(0);
    {
        auto reader = lock.try_read();
        ASSERT_TRUE(reader);
        EXPECT_TRUE(lock.try_read()) << "readers share";
        EXPECT_FALSE(lock.try_write());
    }
    {
        auto writer = lock.try_write();
        ASSERT_TRUE(writer);
        EXPECT_FALSE(lock.try_read());
        EXPECT_FALSE(lock.try_write());
    }
    auto reader = lock.try_read();
    asio::co_spawn(runtime.executor(), [&]() -> Task<void> { auto w = co_await lock.write(); }, asio::detached);
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
    EXPECT_FALSE(lock.try_read()) << "a reader may not overtake the queued writer";

    auto moved = std::move(*reader);
    reader.reset();
    EXPECT_EQ(lock.waiting(), 1u) << "the moved-from guard released nothing";
    { auto gone = std::move(moved); }
    EXPECT_TRUE(eventually([&] { return lock.try_write().has_value(); }));
}

// Order in which queued coroutines get in. One worker makes the resumption order the grant order,
// so the log is exact. Each task logs "+id" on entry and "-id" on leaving, yielding once between.
struct FairnessCase {
    const char* holder;    // "R" or "W": held by the test while the others queue
    const char* arrivals;  // one letter per task, in arrival order; ids count from 1
    std::vector<std::string> log;
};

class AsyncRwLockFairnessTest : public ::testing::TestWithParam<FairnessCase> {};

TEST_P(AsyncRwLockFairnessTest, GrantsInArrivalOrder) {
    const FairnessCase& c = GetParam();
    Runtime runtime(1);
    AsyncRwLock<int> lock(0);
    std::mutex log_mutex;
    std::vector<std::string> log;
    auto note = [&](std::string entry) {
        std::lock_guard guard(log_mutex);
        log.push_back(std::move(entry));
    };

    std::optional<AsyncRwLock<int>::ReadGuard> held_read;
    std::optional<AsyncRwLock<int>::WriteGuard> held_write;
    if (c.holder[0] == 'R') {
        held_read = lock.try_read();
    } else {
        held_write = lock.try_write();
    }

    std::string arrivals = c.arrivals;
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        std::string id = arrivals[i] + std::to_string(i + 1);
        bool writes = arrivals[i] == 'W';
        asio::co_spawn(runtime.executor(), [&, id, writes]() -> Task<void> {
            if (writes) {
                auto guard = co_await lock.write();
                note("+" + id);
                co_await yield();
                note("-" + id);
            } else {
                auto guard = co_await lock.read();
                note("+" + id);
                co_await yield();
                note("-" + id);
            }
        }, asio::detached);
        ASSERT_TRUE(eventually([&] { return lock.waiting() == i + 1; })) << id << " did not queue";
    }
    {
        std::lock_guard guard(log_mutex);
        EXPECT_THAT(log, ::testing::IsEmpty()) << "someone got past the holder";
    }
    // Released on the worker, so that every grant is queued before any granted task resumes.
    runtime.block_on([&]() -> Task<void> {
        held_read.reset();
        held_write.reset();
        co_return;
    }());
    runtime.block_on(lock.write());  // queues last, so it returns once everyone has been through

    EXPECT_EQ(log, c.log);
}

INSTANTIATE_TEST_SUITE_P(Queues, AsyncRwLockFairnessTest, ::testing::Values(
    // A reader arriving behind a queued writer waits for it.
    FairnessCase{"R", "WR", {"+W1", "-W1", "+R2", "-R2"}},
    // Readers queued together go in together; the writer behind them waits for both.
    FairnessCase{"W", "RRWRR", {"+R1", "+R2", "-R1", "-R2", "+W3", "-W3", "+R4", "+R5", "-R4", "-R5"}},
    FairnessCase{"W", "WRW", {"+W1", "-W1", "+R2", "-R2", "+W3", "-W3"}},
    FairnessCase{"R", "WWR", {"+W1", "-W1", "+W2", "-W2", "+R3", "-R3"}}));

TEST(AsyncRwLockTest, WaiterResumesOnItsOwnExecutor) {
    Runtime runtime(2);
    asio::io_context elsewhere;
    auto keep_running = asio::make_work_guard(elsewhere);
    std::thread elsewhere_thread([&] { elsewhere.run(); });

    AsyncRwLock<int> lock(0);
    auto writer = lock.try_write();
    std::atomic<bool> resumed_elsewhere = false;
    std::atomic<bool> done = false;
    asio::co_spawn(elsewhere, [&]() -> Task<void> {
        auto guard = co_await lock.read();
        resumed_elsewhere = elsewhere.get_executor().running_in_this_thread();
        done = true;
    }, asio::detached);
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));

    // Released from a runtime worker: the waiter must not resume on that worker.
    runtime.block_on([&]() -> Task<void> {
        writer.reset();
        co_return;
    }());
    EXPECT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_TRUE(resumed_elsewhere);

    keep_running.reset();
    elsewhere_thread.join();
}

TEST(AsyncMutexTest, ExclusiveAndGrantedInArrivalOrder) {
    Runtime runtime(1);
    AsyncMutex<std::vector<int>> mutex;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(mutex.try_lock());

    for (int id = 1; id <= 5; ++id) {
        asio::co_spawn(runtime.executor(), [&, id]() -> Task<void> {
            auto order = co_await mutex.lock();
            order->push_back(id);
            co_await yield();
            order->push_back(-id);
        }, asio::detached);
        ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(id); }));
    }
    held.reset();
    auto last = runtime.block_on(mutex.lock());
    EXPECT_EQ(*last, (std::vector<int>{1, -1, 2, -2, 3, -3, 4, -4, 5, -5}));
}

TEST(AsyncMutexTest, NoLostUpdatesAcrossWorkers) {
    Runtime runtime(4);
    AsyncMutex<int> counter(0);
    std::atomic<int> finished = 0;
    constexpr int tasks = 16;
    constexpr int rounds = 100;
    for (int t = 0; t < tasks; ++t) {
        asio::co_spawn(runtime.executor(), [&]() -> Task<void> {
            for (int i = 0; i < rounds; ++i) {
                auto value = co_await counter.lock();
                int before = *value;
                co_await yield();
                *value = before + 1;
            }
        }, [&](std::exception_ptr) { ++finished; });
    }
    ASSERT_TRUE(eventually([&] { return finished == tasks; }));
    EXPECT_EQ(*runtime.block_on(counter.lock()), tasks * rounds);
}

}  // namespace
}  // namespace pellora::runtime
