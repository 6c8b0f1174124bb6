#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

// The asynchronous runtime: one worker pool that runs every command and background task.
namespace pellora::runtime {

template <class T = void>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

// Starts `task` without waiting for it. An exception escaping the task is logged at error level
// with the fields `task` and `error`; it never reaches the worker thread, so the process lives on.
void spawn_detached(const Executor& executor, Task<void> task, std::string task_name);

class Runtime {
public:
    // At least two workers so that one slow task never stalls the rest.
    static std::size_t default_worker_count();

    explicit Runtime(std::size_t worker_count = default_worker_count());
    // Stops the workers and joins them; tasks still suspended are destroyed unfinished.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor() { return context_.get_executor(); }
    std::size_t worker_count() const { return workers_.size(); }
    // True on one of this runtime's worker threads.
    bool on_worker_thread() { return context_.get_executor().running_in_this_thread(); }

    void spawn_detached(Task<void> task, std::string task_name) {
        runtime::spawn_detached(executor(), std::move(task), std::move(task_name));
    }

    // Runs `task` on the pool and blocks the calling thread until it finishes, returning its value
    // or rethrowing its exception. For tests, tools and the GTK thread's start-up only: called from a
    // worker it would hold that worker hostage, so it throws std::logic_error there instead.
    template <class T>
    T block_on(Task<T> task);

private:
    boost::asio::io_context context_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> workers_;
};

template <class T>
T Runtime::block_on(Task<T> task) {
    if (on_worker_thread()) throw std::logic_error("Runtime::block_on called from a runtime worker");
    std::promise<T> promise;
    std::future<T> result = promise.get_future();
    auto body = [](Task<T> inner, std::promise<T>& done) -> Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(inner);
                done.set_value();
            } else {
                done.set_value(co_await std::move(inner));
            }
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    };
    boost::asio::co_spawn(executor(), body(std::move(task), promise), boost::asio::detached);
    return result.get();
}

}  // namespace pellora::runtime
