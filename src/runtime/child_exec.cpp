#include "runtime/child_exec.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace pellora::runtime::detail {
namespace {

constexpr const char* default_search_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::string_view variable_name(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

bool overridden(std::string_view entry, const ProgramSpec& spec) {
    for (const auto& [name, value] : spec.environment) {
        if (variable_name(entry) == name) return true;
    }
    return false;
}

std::vector<std::string> child_environment(const ProgramSpec& spec) {
    std::vector<std::string> entries;
    if (!spec.clear_environment) {
        for (char** entry = environ; entry && *entry; ++entry) {
            if (!overridden(*entry, spec)) entries.emplace_back(*entry);
        }
    }
    for (const auto& [name, value] : spec.environment) entries.push_back(name + "=" + value);
    return entries;
}

bool is_executable_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// --- Between fork and exec: async-signal-safe calls only, no allocation. ---

[[noreturn]] void report_and_exit(int report_fd, ChildReport::Step step) {
    ChildReport report{step, errno};
    ssize_t ignored = ::write(report_fd, &report, sizeof report);
    (void)ignored;
    ::_exit(127);
}

void become_stdio(int fd, int target) {
    if (fd == target) {
        ::fcntl(fd, F_SETFD, 0);
    } else {
        ::dup2(fd, target);
    }
}

[[noreturn]] void exec_child(const ExecPlan& plan, int in, int out, int err, int report_fd) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    // Ignored signals survive exec; a child that inherits an ignored SIGPIPE misbehaves.
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        ::sigaction(signal_number, &default_action, nullptr);
    }
    if (plan.detach || plan.new_session) {
        ::setsid();
    } else {
        ::setpgid(0, 0);  // its own group, so a timeout kill reaches its children too
    }
    become_stdio(in, STDIN_FILENO);
    become_stdio(out, STDOUT_FILENO);
    become_stdio(err, STDERR_FILENO);
    // Descriptors opened elsewhere in the process without O_CLOEXEC must not leak either.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (plan.credentials) {
        const Credentials& c = *plan.credentials;
        if (::setgroups(c.supplementary_groups.size(), c.supplementary_groups.data()) != 0) {
            report_and_exit(report_fd, ChildReport::Groups);
        }
        if (::setresgid(c.gid, c.gid, c.gid) != 0) report_and_exit(report_fd, ChildReport::GroupId);
        if (::setresuid(c.uid, c.uid, c.uid) != 0) report_and_exit(report_fd, ChildReport::UserId);
    }
    if (plan.working_directory && ::chdir(plan.working_directory->c_str()) != 0) {
        report_and_exit(report_fd, ChildReport::WorkingDirectory);
    }
    ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
    report_and_exit(report_fd, ChildReport::Exec);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

boost::system::result<ChildPipes, std::string> ChildPipes::open(bool detach) {
    ChildPipes pipes;
    pipes.null_device = UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (pipes.null_device.get() < 0) return fmt::format("/dev/null: {}", std::strerror(errno));
    auto make = [](UniqueFd& parent_end, UniqueFd& child_end, bool parent_reads) -> bool {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return false;
        parent_end = UniqueFd(ends[parent_reads ? 0 : 1]);
        child_end = UniqueFd(ends[parent_reads ? 1 : 0]);
        // Only our end is non-blocking, so the final drain after the exit never waits.
        return !parent_reads || ::fcntl(parent_end.get(), F_SETFL, O_NONBLOCK) == 0;
    };
    if (!make(pipes.report_read, pipes.report_child, true)) return fmt::format("pipe: {}", std::strerror(errno));
    if (!detach) {
        if (!make(pipes.stdout_read, pipes.stdout_child, true) || !make(pipes.stderr_read, pipes.stderr_child, true)) {
            return fmt::format("pipe: {}", std::strerror(errno));
        }
    }
    return pipes;
}

void ChildPipes::close_child_ends() {
    stdout_child.reset();
    stderr_child.reset();
    report_child.reset();
}

std::string ChildReport::describe() const {
    const char* reason = std::strerror(error_number);
    switch (step) {
        case Fork: return fmt::format("fork: {}", reason);
        case Groups: return fmt::format("setgroups: {}", reason);
        case GroupId: return fmt::format("setresgid: {}", reason);
        case UserId: return fmt::format("setresuid: {}", reason);
        case WorkingDirectory: return fmt::format("chdir: {}", reason);
        default: return reason;
    }
}

std::string search_path_for(const ProgramSpec& spec) {
    for (const auto& [name, value] : spec.environment) {
        if (name == "PATH") return value;
    }
    const char* inherited = spec.clear_environment ? nullptr : std::getenv("PATH");
    return inherited && *inherited ? inherited : default_search_path;
}

std::optional<std::string> find_program(const std::string& program, const std::string& search_path) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) {
        // An explicit path that exists is tried as it is; exec then says why it cannot run.
        struct stat info {};
        if (::stat(program.c_str(), &info) == 0) return program;
        return std::nullopt;
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = search_path.find(':', start);
        std::string_view directory = std::string_view(search_path).substr(start, colon - start);
        // An empty entry would mean the working directory; a root process never searches that.
        if (!directory.empty()) {
            std::string candidate = fmt::format("{}/{}", directory, program);
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return std::nullopt;
}

std::unique_ptr<ExecPlan> ExecPlan::prepare(const ProgramSpec& spec) {
    auto path = find_program(spec.program, search_path_for(spec));
    if (!path) return nullptr;
    auto plan = std::make_unique<ExecPlan>();
    plan->path = std::move(*path);
    plan->argument_storage.push_back(spec.program);
    plan->argument_storage.insert(plan->argument_storage.end(), spec.arguments.begin(), spec.arguments.end());
    plan->environment_storage = child_environment(spec);
    for (auto& argument : plan->argument_storage) plan->argv.push_back(argument.data());
    plan->argv.push_back(nullptr);
    for (auto& entry : plan->environment_storage) plan->envp.push_back(entry.data());
    plan->envp.push_back(nullptr);
    plan->credentials = spec.credentials;
    plan->working_directory = spec.working_directory;
    plan->detach = spec.detach;
    plan->new_session = spec.new_session;
    return plan;
}

pid_t fork_child(const ExecPlan& plan, const ChildPipes& pipes) {
    const int in = pipes.null_device.get();
    const int out = plan.detach ? in : pipes.stdout_child.get();
    const int err = plan.detach ? in : pipes.stderr_child.get();
    const int report_fd = pipes.report_child.get();
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (plan.detach) {
        // Double fork: the middle process exits at once and is reaped by the parent; the program
        // itself is re-parented to init, which reaps it, so it never lingers as our zombie.
        pid_t program = ::_Fork();
        if (program < 0) report_and_exit(report_fd, ChildReport::Fork);
        if (program > 0) ::_exit(0);
    }
    exec_child(plan, in, out, err, report_fd);
}

}  // namespace pellora::runtime::detail
