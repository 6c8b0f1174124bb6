#pragma once

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace pellora::testing_support {

// Runs `body` in a forked child inside fresh network and mount namespaces, so whatever it does to
// interfaces, routes or mounts vanishes with the child. `body` returns "" on success or what went wrong.
inline ::testing::AssertionResult in_private_namespaces(const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "pipe2 failed";
    const pid_t child = ::fork();
    if (child < 0) return ::testing::AssertionFailure() << "fork failed";
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string outcome;
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
            outcome = "unshare(CLONE_NEWNET | CLONE_NEWNS) failed";
        } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            outcome = "making mounts private failed";
        } else {
            try {
                outcome = body();
            } catch (const std::exception& e) {
                outcome = std::string("exception: ") + e.what();
            }
        }
        if (!outcome.empty()) (void)!::write(pipe_fds[1], outcome.data(), outcome.size());
        ::_exit(outcome.empty() ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char chunk[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof(chunk))) > 0;) report.append(chunk, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
    if (WIFSIGNALED(status)) return ::testing::AssertionFailure() << "child killed by signal " << WTERMSIG(status);
    return ::testing::AssertionFailure() << (report.empty() ? "child failed without a report" : report);
}

// A LAN address of this namespace's own (one end of a veth pair; the kernel may lack the dummy
// driver): a local origin that is not loopback, which the proxy refuses to connect to.
inline constexpr const char* kLanAddress = "10.77.0.1";

// Brings loopback up and adds the LAN interface with kLanAddress; "" or what failed.
inline std::string add_lan_interface() {
    const std::string commands = std::string("ip link set lo up && ip link add lan0 type veth peer name lan1 && ") +
                                 "ip addr add " + kLanAddress + "/24 dev lan0 && ip link set lan0 up && ip link set lan1 up";
    return std::system(commands.c_str()) == 0 ? "" : "setting up the LAN interface failed: " + commands;
}

// Moves the calling process into private network and mount namespaces with the LAN interface and
// `hosts` bind-mounted over /etc/hosts. Must run while the process is single-threaded.
inline std::string enter_private_lan(const std::string& hosts) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNET | CLONE_NEWNS) failed (needs root)";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "making mounts private failed";
    if (auto failed = add_lan_interface(); !failed.empty()) return failed;
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return "bind-mounting the hosts file failed";
    return {};
}

}  // namespace pellora::testing_support
