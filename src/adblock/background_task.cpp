#include "adblock/background_task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace pellora::adblock {

struct BackgroundTask::State {
    explicit State(const runtime::Executor& executor) : strand(boost::asio::make_strand(executor)) {}

    boost::asio::strand<runtime::Executor> strand;
    boost::asio::cancellation_signal signal;  // touched on the strand only
    std::atomic<bool> finished{false};
    std::atomic<bool> aborted{false};
};

std::shared_ptr<BackgroundTask> BackgroundTask::spawn(const runtime::Executor& executor,
                                                      std::function<runtime::Task<void>()> body,
                                                      ExceptionHandler on_exception) {
    auto state = std::make_shared<State>(executor);
    auto start = [state, body = std::move(body), on_exception = std::move(on_exception)]() mutable {
        boost::asio::co_spawn(state->strand, body(),
                              boost::asio::bind_cancellation_slot(
                                  state->signal.slot(), [state, on_exception](std::exception_ptr error) {
                                      state->finished = true;
                                      if (error && !state->aborted && on_exception) on_exception(error);
                                  }));
    };
    boost::asio::post(state->strand, std::move(start));
    return std::shared_ptr<BackgroundTask>(new BackgroundTask(state));
}

bool BackgroundTask::finished() const { return state_->finished.load(); }

void BackgroundTask::abort() {
    if (state_->aborted.exchange(true)) return;
    boost::asio::post(state_->strand, [state = state_] { state->signal.emit(boost::asio::cancellation_type::terminal); });
}

}  // namespace pellora::adblock
