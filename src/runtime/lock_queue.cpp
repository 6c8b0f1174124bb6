#include "runtime/lock_queue.hpp"

#include <boost/asio/post.hpp>

namespace pellora::runtime::detail {

bool LockQueue::grantable(Access access) const {
    if (exclusive_held_) return false;
    return access == Access::Shared || shared_holders_ == 0;
}

bool LockQueue::try_acquire(Access access) {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty() || !grantable(access)) return false;
    if (access == Access::Shared) {
        ++shared_holders_;
    } else {
        exclusive_held_ = true;
    }
    return true;
}

void LockQueue::wake(std::deque<Waiter>& granted) {
    for (auto& waiter : granted) {
        boost::asio::post(waiter.executor, [handler = std::move(waiter.handler)]() mutable { std::move(handler)(); });
    }
}

void LockQueue::enqueue(Access access, boost::asio::any_io_executor executor,
                        boost::asio::any_completion_handler<void()> handler) {
    std::deque<Waiter> granted;
    {
        std::lock_guard lock(mutex_);
        waiters_.push_back({access, std::move(executor), std::move(handler)});
        // The hold may have been released between the caller's failed try and this point.
        granted = take_grantable();
    }
    wake(granted);
}

void LockQueue::release(Access access) {
    std::deque<Waiter> granted;
    {
        std::lock_guard lock(mutex_);
        if (access == Access::Shared) {
            --shared_holders_;
        } else {
            exclusive_held_ = false;
        }
        granted = take_grantable();
    }
    // Posted, not called: the releasing coroutine goes on, each waiter resumes on its own executor.
    wake(granted);
}

std::deque<LockQueue::Waiter> LockQueue::take_grantable() {
    std::deque<Waiter> granted;
    // Stops at the first waiter that cannot go in, so nobody overtakes a queued writer.
    while (!waiters_.empty() && grantable(waiters_.front().access)) {
        if (waiters_.front().access == Access::Shared) {
            ++shared_holders_;
        } else {
            exclusive_held_ = true;
        }
        granted.push_back(std::move(waiters_.front()));
        waiters_.pop_front();
    }
    return granted;
}

std::size_t LockQueue::queued() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

}  // namespace pellora::runtime::detail
