#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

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
        std::vector<boost::asio::any_completion_handler<void()>> woken;
        {
            std::lock_guard lock(mutex_);
            value_ = std::move(value);
            ++version_;
            woken.swap(waiters_);
        }
        for (auto& handler : woken) boost::asio::post(std::move(handler));
    }

    Versioned<T> get() const {
        std::lock_guard lock(mutex_);
        return {value_, version_};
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

    template <class Handler>
    void wait(std::uint64_t seen_version, Handler handler) {
        boost::asio::any_completion_handler<void()> erased(std::move(handler));
        std::unique_lock lock(mutex_);
        if (version_ != seen_version) {
            // Changed between the check and the suspension: complete without waiting for another.
            lock.unlock();
            boost::asio::post(std::move(erased));
            return;
        }
        waiters_.push_back(std::move(erased));
    }

    mutable std::mutex mutex_;
    T value_;
    std::uint64_t version_ = 0;
    std::vector<boost::asio::any_completion_handler<void()>> waiters_;
};

}  // namespace pellora::runtime
