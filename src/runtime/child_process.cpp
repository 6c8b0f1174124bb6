#include "runtime/child_process.hpp"

#include "runtime/child_exec.hpp"
#include "runtime/own_strand.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace pellora::runtime {
namespace {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using namespace asio::experimental::awaitable_operators;

// Owns a forked child until it is reaped; if the waiting coroutine is torn down first, the
// child's whole group is killed and reaped here so nothing is left running or as a zombie.
class ChildGuard {
public:
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    ~ChildGuard() {
        if (pid_ <= 0) return;
        kill_group();
        reap();
    }

    // Safe only while the child is unreaped: its pid, and so its group id, cannot be reused yet.
    void kill_group() const {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);  // in case it was killed before it could call setpgid
    }

    int reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

void append_capped(std::string& into, const char* data, std::size_t size) {
    std::size_t room = max_captured_output - std::min(into.size(), max_captured_output);
    into.append(data, std::min(size, room));
}

// Checked before every wait: a cancellation that arrives between two operations cancels neither.
Task<bool> cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

Task<void> pump(stream_descriptor& pipe, std::string& into) {
    std::array<char, 16384> chunk;
    try {
        for (;;) {
            bool stop = co_await cancelled();
            if (stop) co_return;
            auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
            append_capped(into, chunk.data(), n);
            if (ec) co_return;  // end of file, or cancelled because the child has exited
        }
    } catch (const boost::system::system_error&) {
        // Cancelled between two reads; whatever is left is drained after the exit.
    }
}

// Reads what the child left in the pipe; the read end is non-blocking, so this stops at once.
void drain(stream_descriptor& pipe, std::string& into) {
    std::array<char, 16384> chunk;
    for (;;) {
        ssize_t n = ::read(pipe.native_handle(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        append_capped(into, chunk.data(), static_cast<std::size_t>(n));
    }
}

Task<void> wait_forever() {
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
}

Task<void> capture(stream_descriptor& out, stream_descriptor& err, ProgramOutput& output) {
    co_await (pump(out, output.standard_output) && pump(err, output.standard_error));
    bool stop = co_await cancelled();
    if (!stop) co_await wait_forever();  // the child's exit or the timeout ends the capture, not end of file
}

Task<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

bool has_exited(stream_descriptor& pidfd) {
    pollfd entry{pidfd.native_handle(), POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

Task<void> wait_readable(stream_descriptor& pidfd) {
    co_await pidfd.async_wait(stream_descriptor::wait_read, asio::use_awaitable);
}

// The reactor watches descriptors edge-triggered and its wait operation never looks at readiness
// that arrived before the wait was queued, so an exit in that gap would wake nobody. Hence the
// level check first and the periodic second look.
Task<void> wait_exit(stream_descriptor& pidfd) {
    // No co_await inside a condition: g++ 12 miscompiles that in coroutines.
    for (;;) {
        if (has_exited(pidfd)) co_return;
        bool stop = co_await cancelled();
        if (stop) co_return;
        co_await (wait_readable(pidfd) || sleep_for(std::chrono::milliseconds(50)));
    }
}

void record_status(int status, ProgramOutput& output) {
    if (WIFEXITED(status)) output.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) output.term_signal = WTERMSIG(status);
}

ProgramError start_failed(const ProgramSpec& spec, std::string detail) {
    return {ProgramError::Kind::StartFailed, spec.program, std::move(detail)};
}

// Completes at end of file (exec succeeded) or with the child's report of the step that failed.
Task<std::optional<detail::ChildReport>> read_report(stream_descriptor& report_pipe) {
    detail::ChildReport report{};
    auto [ec, n] = co_await asio::async_read(report_pipe, asio::buffer(&report, sizeof report),
                                             asio::as_tuple(asio::use_awaitable));
    if (n != sizeof report) co_return std::nullopt;
    co_return report;
}

}  // namespace

std::string ProgramError::message() const {
    if (kind == Kind::NotFound) return fmt::format("Program not found: {}", program);
    return fmt::format("Failed to start {}: {}", program, detail);
}

void throw_exception_from_error(const ProgramError& error, const boost::source_location&) {
    throw std::runtime_error(error.message());
}

static Task<ProgramResult> run_on_strand(ProgramSpec spec) {
    auto executor = co_await asio::this_coro::executor;
    auto plan = detail::ExecPlan::prepare(spec);
    if (!plan) co_return ProgramError{ProgramError::Kind::NotFound, spec.program, "not found on PATH"};
    auto pipes = detail::ChildPipes::open(spec.detach);
    if (!pipes) co_return start_failed(spec, pipes.error());

    pid_t pid = detail::fork_child(*plan, *pipes);
    if (pid < 0) co_return start_failed(spec, std::strerror(errno));
    ChildGuard child(pid);
    // The child does it too; whichever runs first wins the race with a kill. Not for a new session:
    // setsid fails in a child that is already a group leader.
    if (!spec.detach && !spec.new_session) ::setpgid(pid, pid);
    pipes->close_child_ends();

    stream_descriptor report_pipe(executor, pipes->report_read.release());
    if (spec.detach) child.reap();  // the intermediate process exits right after forking
    if (auto report = co_await read_report(report_pipe)) {
        if (!spec.detach) child.reap();
        co_return start_failed(spec, report->describe());
    }
    if (spec.on_started) spec.on_started();
    if (spec.detach) co_return ProgramOutput{};

    // Through syscall(): this glibc's <sys/pidfd.h> lacks the C linkage wrapper for C++.
    int pidfd_number = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd_number < 0) co_return start_failed(spec, fmt::format("pidfd_open: {}", std::strerror(errno)));
    stream_descriptor pidfd(executor, pidfd_number);
    stream_descriptor out(executor, pipes->stdout_read.release());
    stream_descriptor err(executor, pipes->stderr_read.release());

    ProgramOutput output;
    auto first = co_await (wait_exit(pidfd) || sleep_for(spec.timeout) || capture(out, err, output));
    if (first.index() == 1) {
        output.timed_out = true;
        child.kill_group();
        co_await wait_exit(pidfd);
    }
    drain(out, output.standard_output);
    drain(err, output.standard_error);
    record_status(child.reap(), output);
    co_return output;
}

// The waits in run_on_strand run side by side and cancel each other.
Task<ProgramResult> run_program(ProgramSpec spec) { return on_own_strand(run_on_strand(std::move(spec))); }

ProgramResult run_program_blocking(ProgramSpec spec) {
    asio::io_context context(1);
    std::optional<ProgramResult> result;
    std::exception_ptr failure;
    asio::co_spawn(context, run_program(std::move(spec)), [&](std::exception_ptr error, ProgramResult value) {
        failure = error;
        result = std::move(value);
    });
    context.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace pellora::runtime
