#pragma once

#include "runtime/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <memory>

namespace pellora::runtime {

// Something that happens once (a stop asked for, a task ended): set from any thread, awaited with
// a time limit from any executor. It cancels no operation: a waiter's timer is touched only on a
// strand of its own, so setting the event races nothing the waiter does, wherever it runs.
// Copies share one event.
class OnceEvent {
public:
    OnceEvent();

    // Idempotent; wakes every waiter on its own executor.
    void set();
    bool is_set() const;
    // Coroutines waiting right now; for tests and diagnostics.
    std::size_t waiting() const;

    // True once the event is set (at once when it already is), false when `limit` passed first.
    // This copy of the event must outlive the wait.
    Task<bool> wait_for(std::chrono::steady_clock::duration limit) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace pellora::runtime
