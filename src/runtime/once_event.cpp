#include "runtime/once_event.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace pellora::runtime {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// One coroutine's wait. Its pending timer owns it, so a runtime torn down mid-wait frees it; the
// event only looks it up.
struct Waiter {
    Waiter(const Executor& caller, Executor resume_on, asio::any_completion_handler<void(bool)> resume)
        : strand(asio::make_strand(caller)), timer(strand), resume_on(std::move(resume_on)), handler(std::move(resume)) {}

    // Whoever comes first, the event or the time limit, resumes the coroutine; the other does nothing.
    void finish(bool was_set) {
        if (claimed.exchange(true)) return;
        asio::post(resume_on, [handler = std::move(handler), was_set]() mutable { std::move(handler)(was_set); });
    }

    asio::strand<Executor> strand;
    asio::steady_timer timer;  // on `strand` only
    Executor resume_on;
    asio::any_completion_handler<void(bool)> handler;  // moved out by the one finish() that claims it
    std::atomic<bool> claimed{false};
};

Clock::time_point deadline_after(Clock::duration limit) {
    const auto now = Clock::now();
    return limit >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limit;
}

void arm(const std::shared_ptr<Waiter>& waiter, Clock::time_point deadline) {
    asio::post(waiter->strand, [waiter, deadline] {
        if (waiter->claimed) return;
        waiter->timer.expires_at(deadline);
        waiter->timer.async_wait([waiter](const boost::system::error_code& error) {
            if (!error) waiter->finish(false);
        });
    });
}

}  // namespace

struct OnceEvent::State {
    std::mutex mutex;
    bool set = false;                             // guarded by mutex
    std::vector<std::weak_ptr<Waiter>> waiters;  // guarded by mutex

    // False when the event is already set: the caller finishes the waiter itself.
    bool enlist(const std::shared_ptr<Waiter>& waiter) {
        std::lock_guard lock(mutex);
        if (set) return false;
        std::erase_if(waiters, [](const std::weak_ptr<Waiter>& entry) { return entry.expired(); });
        waiters.push_back(waiter);
        return true;
    }
};

OnceEvent::OnceEvent() : state_(std::make_shared<State>()) {}

void OnceEvent::set() {
    std::vector<std::weak_ptr<Waiter>> woken;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->set) return;
        state_->set = true;
        woken.swap(state_->waiters);
    }
    for (const auto& entry : woken) {
        auto waiter = entry.lock();
        if (!waiter) continue;
        waiter->finish(true);
        asio::post(waiter->strand, [waiter] { waiter->timer.cancel(); });
    }
}

bool OnceEvent::is_set() const {
    std::lock_guard lock(state_->mutex);
    return state_->set;
}

std::size_t OnceEvent::waiting() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(std::count_if(state_->waiters.begin(), state_->waiters.end(), [](const auto& entry) {
        const auto waiter = entry.lock();
        return waiter && !waiter->claimed;
    }));
}

Task<bool> OnceEvent::wait_for(Clock::duration limit) const {
    if (is_set()) co_return true;
    const Executor caller = co_await asio::this_coro::executor;
    const auto deadline = deadline_after(limit);
    // Captures by reference only: g++ 12 destroys a temporary in a co_await argument twice. The
    // coroutine may resume on another thread as soon as the waiter is armed or enlisted, freeing
    // what the references name: everything is copied out first.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        [this, &caller, &deadline](auto handler) {
            const auto state = state_;
            const auto until = deadline;
            Executor resume_on = asio::get_associated_executor(handler, caller);
            const auto waiter = std::make_shared<Waiter>(caller, std::move(resume_on), std::move(handler));
            arm(waiter, until);
            if (!state->enlist(waiter)) waiter->finish(true);
        },
        asio::use_awaitable);
}

}  // namespace pellora::runtime
