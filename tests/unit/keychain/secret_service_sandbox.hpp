#pragma once

// A private session bus, optionally with an unlocked gnome-keyring on it, in a fresh directory under
// /tmp that serves as the owner's XDG_RUNTIME_DIR, HOME and data home. Everything it starts runs in
// its own process group and is killed, and the directory removed, when the sandbox goes away.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellora::testing_support {

struct SandboxOptions {
    uid_t owner = ::getuid();
    gid_t owner_group = ::getgid();
    bool with_keyring = true;
    bool start_session = true;  // false: only the directories, start_session() brings the rest
    std::string keyring_password = "sandbox-password";
};

class SecretServiceSandbox {
public:
    explicit SecretServiceSandbox(SandboxOptions options) : options_(std::move(options)) {
        char pattern[] = "/tmp/pellora-session-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            failure_ = "mkdtemp failed";
            return;
        }
        dir_ = pattern;
        std::filesystem::create_directories(dir_ + "/home");
        std::filesystem::create_directories(dir_ + "/data");
        write_bus_config();
        for (const char* path : {"", "/home", "/data"}) {
            if (::chown((dir_ + path).c_str(), options_.owner, options_.owner_group) != 0) failure_ = "chown failed";
        }
        if (!failure_.empty()) return;
        if (options_.start_session) start_session();
    }

    // The bus, then the keyring when asked for; failure() says what did not come up.
    void start_session() {
        start({"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork"}, std::nullopt, "dbus.log");
        if (!wait_until([&] { return std::filesystem::exists(dir_ + "/bus"); })) {
            failure_ = "the session bus did not come up: " + log("dbus.log");
            return;
        }
        if (!options_.with_keyring) return;
        start({"gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground"},
              options_.keyring_password, "keyring.log");
        if (!wait_until([&] { return secrets_name_owned(); })) {
            failure_ = "gnome-keyring did not come up: " + log("keyring.log");
        }
    }

    // Everything start_session() started ends; the keyring's files stay.
    void stop_session() {
        for (pid_t group : groups_) ::kill(-group, SIGTERM);
        for (pid_t group : groups_) {
            if (!reaped_within(group, std::chrono::seconds(5))) {
                ::kill(-group, SIGKILL);
                ::waitpid(group, nullptr, 0);
            }
        }
        groups_.clear();
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove(dir_ + "/bus", ignored);
    }

    ~SecretServiceSandbox() {
        stop_session();
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    SecretServiceSandbox(const SecretServiceSandbox&) = delete;
    SecretServiceSandbox& operator=(const SecretServiceSandbox&) = delete;

    // Empty when everything came up.
    const std::string& failure() const { return failure_; }
    const std::string& runtime_dir() const { return dir_; }
    std::string bus_address() const { return "unix:path=" + dir_ + "/bus"; }

    // Runs a program as the sandbox's owner inside its session; returns its stdout, or nullopt if it failed.
    std::optional<std::string> run_in_session(const std::vector<std::string>& argv, const std::string& input = {}) const {
        int out[2];
        int in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            become_owner_and_exec(argv);
        }
        ::close(in[0]);
        ::close(out[1]);
        if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
        ::close(in[1]);
        std::string text;
        char chunk[4096];
        for (ssize_t n; (n = ::read(out[0], chunk, sizeof(chunk))) > 0;) text.append(chunk, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
        return text;
    }

private:
    void write_bus_config() const {
        std::ofstream conf(dir_ + "/bus.conf");
        conf << "<busconfig><type>session</type><listen>unix:path=" << dir_ << "/bus</listen>"
             << "<auth>EXTERNAL</auth><policy context=\"default\">"
             << "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
             << "</policy></busconfig>\n";
    }

    std::vector<std::string> environment() const {
        return {"HOME=" + dir_ + "/home", "XDG_DATA_HOME=" + dir_ + "/data", "XDG_RUNTIME_DIR=" + dir_,
                "DBUS_SESSION_BUS_ADDRESS=" + bus_address(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    }

    [[noreturn]] void become_owner_and_exec(const std::vector<std::string>& argv) const {
        if (options_.owner != ::getuid()) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(options_.owner_group, options_.owner_group,
                                                             options_.owner_group) != 0 ||
                ::setresuid(options_.owner, options_.owner, options_.owner) != 0) {
                ::_exit(126);
            }
        }
        std::vector<std::string> env = environment();
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = argv;
        std::vector<char*> argp;
        for (auto& a : args) argp.push_back(a.data());
        argp.push_back(nullptr);
        ::execvpe(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }

    void start(const std::vector<std::string>& argv, const std::optional<std::string>& input, const char* log_name) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        const std::string log_path = dir_ + "/" + log_name;
        const pid_t child = ::fork();
        if (child == 0) {
            ::setsid();
            const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(in[0], 0);
            ::dup2(log_fd, 1);
            ::dup2(log_fd, 2);
            become_owner_and_exec(argv);
        }
        ::close(in[0]);
        if (input) (void)!::write(in[1], input->data(), input->size());
        ::close(in[1]);
        if (child > 0) groups_.push_back(child);
    }

    bool secrets_name_owned() const {
        const auto reply = run_in_session({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                           "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                           "string:org.freedesktop.secrets"});
        return reply && reply->find("boolean true") != std::string::npos;
    }

    template <class Predicate>
    static bool wait_until(Predicate ready) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (ready()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    static bool reaped_within(pid_t child, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(child, nullptr, WNOHANG) == child) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string log(const char* name) const {
        std::ifstream in(dir_ + "/" + name);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    SandboxOptions options_;
    std::string dir_;
    std::string failure_;
    std::vector<pid_t> groups_;
};

}  // namespace pellora::testing_support
