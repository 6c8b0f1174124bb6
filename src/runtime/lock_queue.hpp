#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>

#include <cstddef>
#include <deque>
#include <mutex>

// The waiting room shared by AsyncRwLock and AsyncMutex.
namespace pellora::runtime::detail {

enum class Access { Shared, Exclusive };

// Grants shared and exclusive holds strictly in arrival order: a queued exclusive waiter is never
// overtaken by a shared one that came after it. Waiters are coroutines, never threads: a grant posts
// the waiter's completion to its own executor. The internal std::mutex only guards the bookkeeping.
class LockQueue {
public:
    LockQueue() = default;
    LockQueue(const LockQueue&) = delete;
    LockQueue& operator=(const LockQueue&) = delete;

    // Succeeds only when nobody holds an incompatible hold and nobody is queued.
    bool try_acquire(Access access);

    // Completes, on the waiter's executor, once the hold is granted.
    template <class Token>
    auto async_acquire(Access access, Token&& token) {
        return boost::asio::async_initiate<Token, void()>(
            [this, access](auto handler) {
                boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
                enqueue(access, std::move(executor), boost::asio::any_completion_handler<void()>(std::move(handler)));
            },
            token);
    }

    void release(Access access);

    // Snapshot for tests and diagnostics.
    std::size_t queued() const;

private:
    struct Waiter {
        Access access;
        boost::asio::any_io_executor executor;  // where the waiter resumes
        boost::asio::any_completion_handler<void()> handler;
    };

    void enqueue(Access access, boost::asio::any_io_executor executor,
                 boost::asio::any_completion_handler<void()> handler);
    static void wake(std::deque<Waiter>& granted);
    bool grantable(Access access) const;  // mutex_ held
    std::deque<Waiter> take_grantable();  // mutex_ held

    mutable std::mutex mutex_;
    std::size_t shared_holders_ = 0;
    bool exclusive_held_ = false;
    std::deque<Waiter> waiters_;
};

}  // namespace pellora::runtime::detail
