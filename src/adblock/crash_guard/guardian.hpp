#pragma once

#include "runtime/child_process.hpp"

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace pellora::adblock::crash_guard {

// A child process that outlives ours: it holds one end of a socket pair whose other end only this
// process has. When the socket reaches end of file while armed (we died without disarming it,
// kill -9 included), it runs the undo programs given at start: desktop proxy off, QUIC rule out.
class CrashGuardian {
public:
    // Forks the guardian; call it while the process is still single-threaded. Everything the
    // guardian runs is prepared here, so the child only reads, forks, execs and waits.
    static std::unique_ptr<CrashGuardian> start(const std::vector<runtime::ProgramSpec>& undo_programs,
                                                std::string& error);
    // Disarms (unless told to repair at exit) and closes the socket.
    ~CrashGuardian();
    CrashGuardian(const CrashGuardian&) = delete;
    CrashGuardian& operator=(const CrashGuardian&) = delete;

    void arm();
    void disarm();
    // A stop that could not undo its changes: stays armed through the orderly exit, so the
    // guardian repairs what is left once we are gone.
    void repair_at_exit();
    pid_t pid() const { return pid_; }

private:
    CrashGuardian(pid_t pid, int write_end) : pid_(pid), write_end_(write_end) {}
    void send(char state);

    pid_t pid_;
    int write_end_;
    bool repair_at_exit_ = false;
};

}  // namespace pellora::adblock::crash_guard
