#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>

namespace pellora::runtime {

// Runs `work` on `executor` and waits for it. No cancellation crosses over: Boost 1.81 forwards one
// to the other executor holding a raw pointer into the waiter's cancellation slot, which the waiter
// frees when it resumes, so a cancellation that meets the work's own end calls through freed memory.
// What runs there ends by its own means (a stop event, a closed socket, a time limit).
template <class T>
Task<T> run_on(Executor executor, Task<T> work) {
    auto unforwarded = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
    if constexpr (std::is_void_v<T>) {
        co_await boost::asio::co_spawn(std::move(executor), std::move(work), unforwarded);
    } else {
        co_return co_await boost::asio::co_spawn(std::move(executor), std::move(work), unforwarded);
    }
}

// Runs `work` on a strand of its own, made from the caller's executor. Operations it runs side by
// side (awaitable operators, parallel groups) complete and cancel one another; on the pool's several
// threads they would do so concurrently, on the strand one at a time.
template <class T>
Task<T> on_own_strand(Task<T> work) {
    Executor strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    if constexpr (std::is_void_v<T>) {
        co_await run_on(std::move(strand), std::move(work));
    } else {
        co_return co_await run_on(std::move(strand), std::move(work));
    }
}

}  // namespace pellora::runtime
