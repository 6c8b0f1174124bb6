#include "adblock/crash_guard/guardian.hpp"

#include "runtime/child_exec.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fmt/format.h>

namespace pellora::adblock::crash_guard {
namespace {

constexpr char kArmed = 'A';
constexpr char kDisarmed = 'D';

runtime::detail::UniqueFd duplicate(int fd) { return runtime::detail::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)); }

// Every stream of the undo programs is /dev/null: nobody is left to read their output.
bool open_null_pipes(runtime::detail::ChildPipes& pipes) {
    pipes.null_device = runtime::detail::UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (pipes.null_device.get() < 0) return false;
    pipes.stdout_child = duplicate(pipes.null_device.get());
    pipes.stderr_child = duplicate(pipes.null_device.get());
    pipes.report_child = duplicate(pipes.null_device.get());
    return pipes.stdout_child.get() >= 0 && pipes.stderr_child.get() >= 0 && pipes.report_child.get() >= 0;
}

// Async-signal-safe calls only from here on: the parent may already have other threads.
[[noreturn]] void guard(int read_end, const std::vector<std::unique_ptr<runtime::detail::ExecPlan>>& plans,
                        const runtime::detail::ChildPipes& pipes, const std::vector<int>& keep, int max_fd) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaction(signal, &ignore, nullptr);
    ::prctl(PR_SET_NAME, "pellora-guard", 0, 0, 0);
    // The instance socket, the session bus and the rest must not outlive the main process here.
    for (int fd = 3; fd < max_fd; ++fd) {
        bool kept = fd == read_end;
        for (int k : keep) kept = kept || fd == k;
        if (!kept) ::close(fd);
    }
    bool armed = false;
    char buffer[64];
    for (;;) {
        const ssize_t n = ::read(read_end, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == kArmed) armed = true;
            if (buffer[i] == kDisarmed) armed = false;
        }
    }
    if (armed) {
        for (const auto& plan : plans) {
            const pid_t child = runtime::detail::fork_child(*plan, pipes);
            if (child < 0) continue;
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    ::_exit(0);
}

}  // namespace

std::unique_ptr<CrashGuardian> CrashGuardian::start(const std::vector<runtime::ProgramSpec>& undo_programs,
                                                     std::string& error) {
    std::vector<std::unique_ptr<runtime::detail::ExecPlan>> plans;
    for (const auto& spec : undo_programs) {
        if (auto plan = runtime::detail::ExecPlan::prepare(spec)) plans.push_back(std::move(plan));
    }
    runtime::detail::ChildPipes pipes;
    int ends[2];
    if (!open_null_pipes(pipes) || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        error = fmt::format("Failed to prepare the crash guardian: {}", std::strerror(errno));
        return nullptr;
    }
    const std::vector<int> keep{pipes.null_device.get(), pipes.stdout_child.get(), pipes.stderr_child.get(),
                                pipes.report_child.get()};
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    const int max_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = fmt::format("Failed to start the crash guardian: {}", std::strerror(errno));
        ::close(ends[0]);
        ::close(ends[1]);
        return nullptr;
    }
    if (pid == 0) guard(ends[0], plans, pipes, keep, max_fd);
    ::close(ends[0]);
    return std::unique_ptr<CrashGuardian>(new CrashGuardian(pid, ends[1]));
}

CrashGuardian::~CrashGuardian() {
    if (!repair_at_exit_) send(kDisarmed);
    ::close(write_end_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

void CrashGuardian::arm() { send(kArmed); }
void CrashGuardian::disarm() {
    repair_at_exit_ = false;
    send(kDisarmed);
}
void CrashGuardian::repair_at_exit() {
    repair_at_exit_ = true;
    send(kArmed);
}

void CrashGuardian::send(char state) {
    // A socket rather than a pipe: a guardian that is gone must not kill us with SIGPIPE.
    while (::send(write_end_, &state, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

}  // namespace pellora::adblock::crash_guard
