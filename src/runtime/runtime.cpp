#include "runtime/runtime.hpp"

#include "logging/log.hpp"

#include <algorithm>

namespace pellora::runtime {
namespace {

const logging::Logger log{"runtime"};

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

void spawn_detached(const Executor& executor, Task<void> task, std::string task_name) {
    boost::asio::co_spawn(executor, std::move(task), [name = std::move(task_name)](std::exception_ptr error) {
        if (error) log.error("Background task failed", {{"task", name}, {"error", describe(error)}});
    });
}

std::size_t Runtime::default_worker_count() {
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

Runtime::Runtime(std::size_t worker_count)
    : context_(static_cast<int>(std::max<std::size_t>(1, worker_count))),
      work_(boost::asio::make_work_guard(context_)) {
    workers_.reserve(worker_count);
    for (std::size_t i = 0; i < std::max<std::size_t>(1, worker_count); ++i) {
        workers_.emplace_back([this] { context_.run(); });
    }
}

Runtime::~Runtime() {
    work_.reset();
    context_.stop();
    for (auto& worker : workers_) worker.join();
}

}  // namespace pellora::runtime
