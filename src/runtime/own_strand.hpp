#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pellora::runtime {

// Runs `work` on a strand of its own, made from the caller's executor. Operations it runs side by
// side (awaitable operators, parallel groups) complete and cancel one another; on the pool's several
// threads they would do so concurrently, on the strand one at a time.
template <class T>
Task<T> on_own_strand(Task<T> work) {
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    co_return co_await boost::asio::co_spawn(strand, std::move(work), boost::asio::use_awaitable);
}

}  // namespace pellora::runtime
