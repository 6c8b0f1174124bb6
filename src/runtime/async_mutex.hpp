#pragma once

#include "runtime/lock_queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <utility>

namespace pellora::runtime {

// A mutex around one value for coroutines, granted in arrival order. Waiting suspends the
// coroutine; no worker thread blocks.
//     auto pending = co_await pkce_state.lock();   // pending->emplace(...)
// The mutex must outlive every guard and every coroutine waiting on it.
template <class T>
class AsyncMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        T* operator->() const { return &mutex_->value_; }
        T& operator*() const { return mutex_->value_; }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        void unlock() {
            if (mutex_) std::exchange(mutex_, nullptr)->queue_.release(detail::Access::Exclusive);
        }
        AsyncMutex* mutex_;
    };

    template <class... Args>
    explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    boost::asio::awaitable<Guard> lock() {
        if (!queue_.try_acquire(detail::Access::Exclusive)) {
            co_await queue_.async_acquire(detail::Access::Exclusive, boost::asio::use_awaitable);
        }
        co_return Guard(this);
    }

    std::optional<Guard> try_lock() {
        if (!queue_.try_acquire(detail::Access::Exclusive)) return std::nullopt;
        return Guard(this);
    }

    // Coroutines waiting right now; for tests and diagnostics.
    std::size_t waiting() const { return queue_.queued(); }

private:
    T value_;
    detail::LockQueue queue_;
};

}  // namespace pellora::runtime
