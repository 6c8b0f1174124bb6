#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// System programs as child processes: looked up by name on PATH, given separate arguments, never
// run through a shell. stdin is /dev/null; stdout and stderr are captured up to a bound; a child
// that outlives its timeout is killed with its whole process group.
namespace pellora::runtime {

// Each stream keeps its first MiB; the rest is read and thrown away so the child never stalls.
inline constexpr std::size_t max_captured_output = 1 << 20;

struct Credentials {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> supplementary_groups;
};

struct ProgramSpec {
    std::string program;                 // a name looked up on PATH, or a path containing '/'
    std::vector<std::string> arguments;  // argv[1..]; argv[0] is `program`
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
    // Set or replace these variables; with clear_environment the child gets only these.
    std::vector<std::pair<std::string, std::string>> environment;
    bool clear_environment = false;
    // Applied in the child before exec: supplementary groups, then gid, then uid.
    std::optional<Credentials> credentials;
    std::optional<std::string> working_directory;
    // Start and return once exec has succeeded: no capture, no timeout, an empty ProgramOutput.
    // The program is re-parented to init, which reaps it, so it never lingers as a zombie.
    bool detach = false;
    // A session of its own (setsid) even when waited for: no controlling terminal, no signals from
    // ours. Its session is also its process group, so a timeout still kills all of it.
    bool new_session = false;
    // Called once exec has succeeded, before the wait for the exit begins.
    std::function<void()> on_started;
};

struct ProgramOutput {
    std::optional<int> exit_code;    // set when the child exited normally
    std::optional<int> term_signal;  // set when a signal ended it
    bool timed_out = false;          // killed by us at the timeout
    std::string standard_output;
    std::string standard_error;

    bool succeeded() const { return !timed_out && exit_code == 0; }
};

// The child never ran. A program that ran and failed is a ProgramOutput, not this.
struct ProgramError {
    enum class Kind {
        NotFound,     // no executable of that name on PATH
        StartFailed,  // found, but fork, credentials, working directory or exec failed
    };
    Kind kind;
    std::string program;
    std::string detail;  // the system's reason, e.g. "Permission denied"

    // "Program not found: ip" or "Failed to start ip: Permission denied".
    std::string message() const;
};

[[noreturn]] void throw_exception_from_error(const ProgramError& error, const boost::source_location& loc);

using ProgramResult = boost::system::result<ProgramOutput, ProgramError>;

// Runs on the calling coroutine's executor; waiting for the child suspends, never blocks a worker.
boost::asio::awaitable<ProgramResult> run_program(ProgramSpec spec);

// The same for callers that use plain blocking calls; blocks the calling thread until the child ends.
ProgramResult run_program_blocking(ProgramSpec spec);

}  // namespace pellora::runtime
