// Stopping across executors: the once-event a task sleeps on, and waits on work of another executor.
#include "runtime/once_event.hpp"
#include "runtime/own_strand.hpp"
#include "runtime/runtime.hpp"
#include "runtime_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace pellora::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pellora::testing::eventually;

// An event loop on a thread of its own, as the proxy's loops and the HTTP clients have.
class OtherLoop {
public:
    OtherLoop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~OtherLoop() {
        work_.reset();
        thread_.join();
    }
    Executor executor() { return io_.get_executor(); }
    bool on_loop() { return io_.get_executor().running_in_this_thread(); }

private:
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

Task<void> sleep_for(std::chrono::microseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(OnceEvent, AWaitAnswersWhetherTheEventCameBeforeTheLimit) {
    struct Case {
        const char* name;
        bool set_before;
        std::chrono::milliseconds set_during;  // 0: not set during the wait
        std::chrono::milliseconds limit;
        bool answer;
    };
    const Case cases[] = {
        {"set before the wait", true, 0ms, 1h, true},
        {"set by another thread during the wait", false, 20ms, 1h, true},
        {"never set", false, 0ms, 20ms, false},
        {"limit of zero", false, 0ms, 0ms, false},
    };
    Runtime runtime(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OnceEvent event;
        if (c.set_before) event.set();
        std::thread setter;
        if (c.set_during != 0ms) {
            setter = std::thread([event, delay = c.set_during]() mutable {
                std::this_thread::sleep_for(delay);
                event.set();
            });
        }
        EXPECT_EQ(runtime.block_on(event.wait_for(c.limit)), c.answer);
        if (setter.joinable()) setter.join();
        event.set();
        EXPECT_TRUE(event.is_set()) << "set is idempotent";
    }
}

TEST(OnceEvent, OneSetWakesWaitersOfEveryExecutorEachOnItsOwn) {
    Runtime runtime(2);
    OtherLoop loop;
    OnceEvent event;
    auto waiter = [](OnceEvent event, std::function<bool()> on_own) -> Task<bool> {
        const bool was_set = co_await event.wait_for(1h);
        co_return was_set && on_own();
    };
    auto strand = asio::make_strand(runtime.executor());
    std::vector<std::future<bool>> woken;
    woken.push_back(asio::co_spawn(runtime.executor(), waiter(event, [&] { return runtime.on_worker_thread(); }),
                                   asio::use_future));
    woken.push_back(asio::co_spawn(strand, waiter(event, [strand] { return strand.running_in_this_thread(); }),
                                   asio::use_future));
    woken.push_back(asio::co_spawn(loop.executor(), waiter(event, [&] { return loop.on_loop(); }), asio::use_future));
    std::this_thread::sleep_for(20ms);
    event.set();
    for (auto& one : woken) {
        ASSERT_EQ(one.wait_for(20s), std::future_status::ready);
        EXPECT_TRUE(one.get());
    }
}

// The event and the time limit arrive together, from different threads: every wait resumes once.
TEST(OnceEvent, ASetRacingTheLimitResumesEveryWaitExactlyOnce) {
    constexpr int kWaits = 2000;
    Runtime runtime(4);
    std::atomic<int> resumed{0};
    for (int i = 0; i < kWaits; ++i) {
        OnceEvent event;
        auto wait = [](OnceEvent event, std::chrono::microseconds limit, std::atomic<int>& resumed) -> Task<void> {
            (void)co_await event.wait_for(limit);
            ++resumed;
        };
        runtime.spawn_detached(wait(event, std::chrono::microseconds(i % 50), resumed), "wait");
        if (i % 3 != 0) std::this_thread::sleep_for(std::chrono::microseconds(i % 40));
        event.set();
    }
    EXPECT_TRUE(eventually([&] { return resumed.load() == kWaits; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(resumed.load(), kWaits);
}

TEST(OnceEvent, ARuntimeEndedMidWaitFreesTheWaitingTask) {
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watched = held;
    OnceEvent event;
    {
        Runtime runtime(2);
        auto wait = [](OnceEvent event, std::shared_ptr<int>) -> Task<void> { (void)co_await event.wait_for(1h); };
        runtime.spawn_detached(wait(event, std::move(held)), "wait");
        std::this_thread::sleep_for(20ms);  // most often the wait has begun; either way the task is freed
    }
    EXPECT_TRUE(watched.expired());
    event.set();
}

// A waiter on a strand is cancelled (the other branch of `||` won) just as its work on another
// loop ends by itself: the wait still ends once, after the work, and touches nothing freed.
TEST(RunOn, AWaiterCancelledJustAsTheWorkElsewhereEnds) {
    using namespace asio::experimental::awaitable_operators;
    constexpr int kRounds = 3000;
    Runtime runtime(4);
    OtherLoop loop;
    auto rounds = [](Executor elsewhere, std::atomic<int>& done) -> Task<void> {
        for (int i = 0; i < kRounds; ++i) {
            const auto work = std::chrono::microseconds(i % 30);
            const auto patience = std::chrono::microseconds((i * 7) % 30);
            (void)co_await (run_on(elsewhere, sleep_for(work)) || sleep_for(patience));
            ++done;
        }
    };
    std::atomic<int> done{0};
    runtime.block_on(on_own_strand(rounds(loop.executor(), done)));
    EXPECT_EQ(done.load(), kRounds);
}

}  // namespace
}  // namespace pellora::runtime
