#pragma once

// Small process tools for the desktop tests: throwaway directories, programs run under another uid
// (optionally in a network namespace of their own, where a real instance's socket is out of sight),
// and code run in a forked child so that each case starts with fresh GIO state.

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace pellora::testing_support {

// In a forked child: argv[0] run with exactly `environment`; 127 when it cannot be.
[[noreturn]] inline void exec_program(std::vector<std::string> argv, std::vector<std::string> environment) {
    std::vector<char*> argp, envp;
    for (auto& a : argv) argp.push_back(a.data());
    for (auto& e : environment) envp.push_back(e.data());
    argp.push_back(nullptr);
    envp.push_back(nullptr);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
}

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/pellora-desktop-test-XXXXXX";
        path_ = ::mkdtemp(pattern) ? pattern : "";
        ::chmod(path_.c_str(), 0755);
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void write_file(const std::string& path, const std::string& content, mode_t mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Identity {
    uid_t uid;
    gid_t gid;
};

struct Finished {
    int status = -1;  // exit status, or -1 (which no case expects) when a signal ended the program
    std::string standard_error;
    std::string standard_output;  // small outputs only: read after standard error has ended
};

// Runs argv (argv[0] an absolute path) with exactly `environment`, under `who`.
inline Finished run_program_as(Identity who, const std::vector<std::string>& argv,
                               const std::vector<std::string>& environment, bool own_network_namespace) {
    int err[2];
    int out[2];
    if (::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(err[1], 2);
        ::dup2(out[1], 1);
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        if (own_network_namespace && ::unshare(CLONE_NEWNET) != 0) ::_exit(125);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(who.gid, who.gid, who.gid) != 0 ||
            ::setresuid(who.uid, who.uid, who.uid) != 0) {
            ::_exit(126);
        }
        exec_program(argv, environment);
    }
    ::close(err[1]);
    ::close(out[1]);
    Finished finished;
    char chunk[4096];
    for (ssize_t n; (n = ::read(err[0], chunk, sizeof(chunk))) > 0;) {
        finished.standard_error.append(chunk, static_cast<std::size_t>(n));
    }
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof(chunk))) > 0;) {
        finished.standard_output.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(err[0]);
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status)) finished.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) finished.standard_error += "\n[ended by signal " + std::to_string(WTERMSIG(status)) + "]";
    return finished;
}

// Runs `body` in a forked child; returns what it returned, or a note if the child died.
inline std::string in_child(const std::function<std::string()>& body) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        const std::string result = body();
        (void)!::write(out[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string result;
    char chunk[4096];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof(chunk))) > 0;) result.append(chunk, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status)) + ": " + result;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child died: " + result;
    return result;
}

// The recording pkexec: writes its arguments, NUL-separated, beside itself and exits with 42.
inline constexpr int stub_pkexec_status = 42;
inline void install_stub_pkexec(const std::string& directory) {
    std::filesystem::create_directories(directory);
    ::chmod(directory.c_str(), 01777);
    write_file(directory + "/pkexec",
               "#!/bin/sh\n"
               "out=\"$(dirname \"$0\")/argv\"\n"
               ": > \"$out\"\n"
               "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$out\"; done\n"
               "exit 42\n",
               0755);
}

// Inside a private mount namespace only: a fresh tmpfs /usr/local holding the install's layout, the
// built program and a placeholder core (a recording pkexec never runs it). False if it cannot be made.
inline const std::string installed_program = "/usr/local/bin/pellora";
inline const std::string installed_core = "/usr/local/libexec/pellora/pellora-core";
inline bool install_under_private_usr_local() {
    if (::mount("tmpfs", "/usr/local", "tmpfs", 0, "mode=0755") != 0) return false;
    std::filesystem::create_directories("/usr/local/bin");
    std::filesystem::create_directories("/usr/local/libexec/pellora");
    std::filesystem::copy_file(PELLORA_BINARY, installed_program);
    ::chmod(installed_program.c_str(), 0755);
    write_file(installed_core, "#!/bin/sh\nexit 3\n", 0755);
    return true;
}

inline std::vector<std::string> recorded_arguments(const std::string& stub_directory) {
    const std::string text = read_file(stub_directory + "/argv");
    std::vector<std::string> arguments;
    std::size_t start = 0;
    for (std::size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1) {
        arguments.push_back(text.substr(start, nul - start));
    }
    return arguments;
}

}  // namespace pellora::testing_support
