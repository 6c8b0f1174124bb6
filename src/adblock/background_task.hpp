#pragma once

#include "runtime/once_event.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

namespace pellora::adblock {

// A task on the runtime that can be asked to stop and asked whether it has ended. Stopping cancels
// nothing: the task may await an operation on any executor (a proxy loop, an HTTP client's thread)
// and may be ending just then, so it is told through its stop event instead, which it sleeps on
// and looks at between steps; what it waits on elsewhere is closed by the resource's own stop.
class BackgroundTask {
public:
    using Body = std::function<runtime::Task<void>(runtime::OnceEvent stop)>;
    // Called when an exception escapes the task before it was asked to stop.
    using ExceptionHandler = std::function<void(std::exception_ptr)>;

    static std::shared_ptr<BackgroundTask> spawn(const runtime::Executor& executor, Body body,
                                                 ExceptionHandler on_exception);

    // Sets the task's stop event. Idempotent, any thread; does not wait.
    void stop();
    bool finished() const;
    // True once the task has ended, false when `limit` passed first.
    runtime::Task<bool> ended_within(std::chrono::milliseconds limit) const;

private:
    struct State;
    explicit BackgroundTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

}  // namespace pellora::adblock
