#pragma once

// The fork/exec half of the child-process runner. Everything the child needs is built before the
// fork, because between fork and exec only async-signal-safe calls are allowed.

#include "runtime/child_process.hpp"

#include <boost/system/result.hpp>

#include <memory>
#include <string>
#include <vector>

namespace pellora::runtime::detail {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    int release() { int fd = fd_; fd_ = -1; return fd; }
    void reset();

private:
    int fd_ = -1;
};

// All close-on-exec; the child's ends become its 0, 1 and 2 through dup2, which clears the flag.
struct ChildPipes {
    UniqueFd null_device;  // stdin; also stdout and stderr of a detached child
    UniqueFd stdout_read, stdout_child;
    UniqueFd stderr_read, stderr_child;
    UniqueFd report_read, report_child;  // the child writes a ChildReport here when a step before exec fails

    static boost::system::result<ChildPipes, std::string> open(bool detach);
    void close_child_ends();
};

struct ChildReport {
    enum Step : int { Fork, Groups, GroupId, UserId, WorkingDirectory, Exec };
    int step;
    int error_number;

    std::string describe() const;  // "setresuid: Operation not permitted"; exec failures without a prefix
};

struct ExecPlan {
    std::string path;
    std::vector<std::string> argument_storage;
    std::vector<std::string> environment_storage;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::optional<Credentials> credentials;
    std::optional<std::string> working_directory;
    bool detach = false;
    bool new_session = false;

    // Null when the program is not on PATH. Heap-held: argv and envp point into the storage strings.
    static std::unique_ptr<ExecPlan> prepare(const ProgramSpec& spec);
};

// The directory list used to find `program`: the PATH the child will get, else ours, else a default.
std::string search_path_for(const ProgramSpec& spec);
std::optional<std::string> find_program(const std::string& program, const std::string& search_path);

// fork(); the child never returns from here. Returns the child's pid, or -1 with errno set.
pid_t fork_child(const ExecPlan& plan, const ChildPipes& pipes);

}  // namespace pellora::runtime::detail
