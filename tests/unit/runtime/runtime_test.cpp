#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace pellora::runtime {
namespace {

using pellora::testing::eventually;

TEST(RuntimeTest, EscapedExceptionIsLoggedAndTheWorkerLivesOn) {
    logging::CaptureSink sink;
    Runtime runtime(1);  // a single worker: if the exception took it down, nothing below could run
    runtime.spawn_detached([]() -> Task<void> {
        throw std::runtime_error("relay table unreadable");
        co_return;
    }(), "refresh-servers");

    ASSERT_TRUE(eventually([&] { return !sink.with_message("Background task failed").empty(); }));
    auto record = sink.with_message("Background task failed").front();
    EXPECT_EQ(record.level, logging::Level::Error);
    EXPECT_EQ(record.target, "pellora_client_lib::runtime");
    EXPECT_EQ(record.field("task"), "refresh-servers");
    EXPECT_EQ(record.field("error"), "relay table unreadable");

    std::atomic<bool> later_task_ran = false;
    runtime.spawn_detached([](std::atomic<bool>& ran) -> Task<void> {
        ran = true;
        co_return;
    }(later_task_ran), "later");
    EXPECT_TRUE(eventually([&] { return later_task_ran.load(); }));
    EXPECT_EQ(runtime.block_on([]() -> Task<int> { co_return 5; }()), 5);
}

TEST(RuntimeTest, TaskThatSucceedsLogsNothing) {
    logging::CaptureSink sink;
    Runtime runtime(1);
    runtime.spawn_detached([]() -> Task<void> { co_return; }(), "quiet");
    runtime.block_on([]() -> Task<void> { co_return; }());  // same worker, so the first has finished
    EXPECT_TRUE(sink.with_message("Background task failed").empty());
}

TEST(RuntimeTest, BlockOnReturnsValuesAndRethrows) {
    Runtime runtime(2);
    EXPECT_EQ(runtime.block_on([]() -> Task<std::string> { co_return "value"; }()), "value");
    EXPECT_THROW(runtime.block_on([]() -> Task<int> {
        throw std::invalid_argument("bad");
        co_return 0;
    }()), std::invalid_argument);
}

TEST(RuntimeTest, BlockOnFromAWorkerIsRefusedInsteadOfDeadlocking) {
    Runtime runtime(1);
    bool refused = runtime.block_on([](Runtime& rt) -> Task<bool> {
        try {
            rt.block_on([]() -> Task<void> { co_return; }());
        } catch (const std::logic_error&) {
            co_return true;
        }
        co_return false;
    }(runtime));
    EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace pellora::runtime
