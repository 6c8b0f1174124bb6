#pragma once

#include "runtime/runtime.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace pellora::adblock {

// A task on the runtime that can be aborted and asked whether it has ended. It runs on a strand
// of its own, so an abort never races the task's own steps.
class BackgroundTask {
public:
    // Called on the task's strand when an exception escapes the task (an abort is not one).
    using ExceptionHandler = std::function<void(std::exception_ptr)>;

    static std::shared_ptr<BackgroundTask> spawn(const runtime::Executor& executor,
                                                 std::function<runtime::Task<void>()> body,
                                                 ExceptionHandler on_exception);

    // Cancels the awaited operation; the task ends at that point. Idempotent, any thread.
    void abort();
    bool finished() const;

private:
    struct State;
    explicit BackgroundTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

}  // namespace pellora::adblock
