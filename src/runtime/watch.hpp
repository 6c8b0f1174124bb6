#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace pellora::runtime {

template <class T>
struct Versioned {
    T value;
    std::uint64_t version;
};

// One value that changes over time; every change wakes every coroutine waiting for one.
// Versions start at 0 and grow by one per set(), so a waiter that remembers the version it saw
// never misses a change made while it was busy elsewhere (it may see only the latest of several).
template <class T>
class WatchCell {
public:
    template <class... Args>
    explicit WatchCell(Args&&... args) : value_(std::forward<Args>(args)...) {}
    WatchCell(const WatchCell&) = delete;
    WatchCell& operator=(const WatchCell&) = delete;

    void set(T value) {
        std::vector<Waiter> woken;
        {
            std::lock_guard lock(mutex_);
            value_ = std::move(value);
            ++version_;
            woken.swap(waiters_);
        }
        for (auto& waiter : woken) resume(waiter);
    }

    Versioned<T> get() const {
        std::lock_guard lock(mutex_);
        return {value_, version_};
    }

    // Coroutines waiting right now; for tests and diagnostics.
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return waiters_.size();
    }

    // Returns at once when the version already differs from `seen_version`, else at the next set().
    boost::asio::awaitable<Versioned<T>> changed(std::uint64_t seen_version) {
        for (;;) {
            if (auto now = current_if_changed(seen_version)) co_return std::move(*now);
            co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
                [this, seen_version](auto handler) { wait(seen_version, std::move(handler)); },
                boost::asio::use_awaitable);
        }
    }

private:
    std::optional<Versioned<T>> current_if_changed(std::uint64_t seen_version) const {
        std::lock_guard lock(mutex_);
        if (version_ == seen_version) return std::nullopt;
        return Versioned<T>{value_, version_};
    }

    struct Waiter {
        boost::asio::any_io_executor executor;
        boost::asio::any_completion_handler<void()> handler;
    };

    static void resume(Waiter& waiter) {
        boost::asio::post(waiter.executor, [handler = std::move(waiter.handler)]() mutable { std::move(handler)(); });
    }

    template <class Handler>
    void wait(std::uint64_t seen_version, Handler handler) {
        Waiter waiter{boost::asio::get_associated_executor(handler), std::move(handler)};
        std::unique_lock lock(mutex_);
        if (version_ != seen_version) {
            // Changed between the check and the suspension: complete without waiting for another.
            lock.unlock();
            resume(waiter);
            return;
        }
        waiters_.push_back(std::move(waiter));
    }

    mutable std::mutex mutex_;
    T value_;
    std::uint64_t version_ = 0;
    std::vector<Waiter> waiters_;
};

}  // namespace pellora::runtime
