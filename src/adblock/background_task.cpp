#include "adblock/background_task.hpp"

#include <boost/asio/co_spawn.hpp>

namespace pellora::adblock {

struct BackgroundTask::State {
    runtime::OnceEvent stop;
    runtime::OnceEvent ended;
};

std::shared_ptr<BackgroundTask> BackgroundTask::spawn(const runtime::Executor& executor, Body body,
                                                      ExceptionHandler on_exception) {
    auto state = std::make_shared<State>();
    // A plain completion handler: no cancellation slot is bound, so nothing can cancel the task.
    boost::asio::co_spawn(executor, body(state->stop), [state, on_exception = std::move(on_exception)](std::exception_ptr error) {
        state->ended.set();
        if (error && !state->stop.is_set() && on_exception) on_exception(error);
    });
    return std::shared_ptr<BackgroundTask>(new BackgroundTask(state));
}

void BackgroundTask::stop() { state_->stop.set(); }

bool BackgroundTask::finished() const { return state_->ended.is_set(); }

runtime::Task<bool> BackgroundTask::ended_within(std::chrono::milliseconds limit) const {
    const runtime::OnceEvent ended = state_->ended;  // kept in this frame for the wait
    co_return co_await ended.wait_for(limit);
}

}  // namespace pellora::adblock
