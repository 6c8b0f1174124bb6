#pragma once

#include "runtime/once_event.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace pellora::runtime {

template <class T>
struct Versioned {
    T value;
    std::uint64_t version;
};

// One value that changes over time; every change wakes every coroutine waiting for one.
// Versions start at 0 and grow by one per set(), so a waiter that remembers the version it saw
// never misses a change made while it was busy elsewhere (it may see only the latest of several).
// A change may come from any thread and may outlive the waiters' runtime: each change is a
// OnceEvent, whose waits belong to their runtime and end with it.
template <class T>
class WatchCell {
public:
    template <class... Args>
    explicit WatchCell(Args&&... args) : value_(std::forward<Args>(args)...) {}
    WatchCell(const WatchCell&) = delete;
    WatchCell& operator=(const WatchCell&) = delete;

    void set(T value) {
        std::optional<OnceEvent> changed;
        {
            std::lock_guard lock(mutex_);
            value_ = std::move(value);
            ++version_;
            changed = std::exchange(next_change_, OnceEvent{});
        }
        changed->set();
    }

    Versioned<T> get() const {
        std::lock_guard lock(mutex_);
        return {value_, version_};
    }

    // Coroutines waiting right now; for tests and diagnostics.
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return next_change_.waiting();
    }

    // Returns at once when the version already differs from `seen_version`, else at the next set().
    boost::asio::awaitable<Versioned<T>> changed(std::uint64_t seen_version) {
        for (;;) {
            std::optional<OnceEvent> next_change;
            if (auto now = current_if_changed(seen_version, next_change)) co_return std::move(*now);
            (void)co_await next_change->wait_for(std::chrono::steady_clock::duration::max());
        }
    }

private:
    // The value when it changed since `seen_version`, else the event of the next change.
    std::optional<Versioned<T>> current_if_changed(std::uint64_t seen_version, std::optional<OnceEvent>& next_change) const {
        std::lock_guard lock(mutex_);
        if (version_ != seen_version) return Versioned<T>{value_, version_};
        next_change = next_change_;
        return std::nullopt;
    }

    mutable std::mutex mutex_;
    T value_;
    std::uint64_t version_ = 0;
    OnceEvent next_change_;  // guarded by mutex_; replaced by each set()
};

}  // namespace pellora::runtime
