#pragma once

#include "runtime/lock_queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <utility>

namespace pellora::runtime {

// A reader-writer lock around one value for coroutines. Fair in arrival order: once a writer
// waits, later readers queue behind it. Waiting suspends the coroutine; no worker thread blocks.
//     auto state = co_await app_state.read();   // state->field
//     auto state = co_await app_state.write();  // state->field = ...
// The lock must outlive every guard and every coroutine waiting on it.
template <class T>
class AsyncRwLock {
public:
    template <class Mode, class Pointer>
    class Guard {
    public:
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                lock_ = std::exchange(other.lock_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        Pointer operator->() const { return &lock_->value_; }
        auto& operator*() const { return *operator->(); }

    private:
        friend class AsyncRwLock;
        explicit Guard(AsyncRwLock* lock) : lock_(lock) {}
        void unlock() {
            if (lock_) std::exchange(lock_, nullptr)->queue_.release(Mode::value);
        }
        AsyncRwLock* lock_;
    };

    using SharedTag = std::integral_constant<detail::Access, detail::Access::Shared>;
    using ExclusiveTag = std::integral_constant<detail::Access, detail::Access::Exclusive>;
    using ReadGuard = Guard<SharedTag, const T*>;
    using WriteGuard = Guard<ExclusiveTag, T*>;

    template <class... Args>
    explicit AsyncRwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    boost::asio::awaitable<ReadGuard> read() {
        if (!queue_.try_acquire(detail::Access::Shared)) {
            co_await queue_.async_acquire(detail::Access::Shared, boost::asio::use_awaitable);
        }
        co_return ReadGuard(this);
    }

    boost::asio::awaitable<WriteGuard> write() {
        if (!queue_.try_acquire(detail::Access::Exclusive)) {
            co_await queue_.async_acquire(detail::Access::Exclusive, boost::asio::use_awaitable);
        }
        co_return WriteGuard(this);
    }

    std::optional<ReadGuard> try_read() {
        if (!queue_.try_acquire(detail::Access::Shared)) return std::nullopt;
        return ReadGuard(this);
    }

    std::optional<WriteGuard> try_write() {
        if (!queue_.try_acquire(detail::Access::Exclusive)) return std::nullopt;
        return WriteGuard(this);
    }

    // Coroutines waiting right now; for tests and diagnostics.
    std::size_t waiting() const { return queue_.queued(); }

private:
    T value_;
    detail::LockQueue queue_;
};

}  // namespace pellora::runtime
