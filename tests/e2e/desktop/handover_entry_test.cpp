#include "desktop/handover.hpp"

#include "private_namespaces.hpp"
#include "process_fixture.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/mount.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace pellora {
namespace {

using testing_support::Identity;
using testing_support::TempDir;
using Urls = std::vector<std::string>;

// A desktop user's runtime directory, as the session manager makes it.
std::string make_runtime_dir(const TempDir& dir, uid_t uid) {
    const std::string path = dir / ("run-" + std::to_string(uid));
    std::filesystem::create_directory(path);
    ::chmod(path.c_str(), 0700);
    if (::chown(path.c_str(), uid, uid) != 0) return "";
    return path;
}

// The running instance's side, as the window process holds it: deliveries collected in order.
class RunningInstanceDouble {
public:
    RunningInstanceDouble(uid_t desktop_uid, const std::string& runtime_dir) {
        const auto socket = desktop::private_instance_socket(runtime_dir, desktop_uid);
        if (!socket) return;
        auto bound = desktop::HandoverReceiver::bind(desktop_uid, *socket);
        if (!bound) return;
        // Bound by root here, where the real instance is the user's own: let the user reach it.
        ::chmod(socket->c_str(), 0777);
        receiver_.emplace(std::move(*bound));
        receiver_->start([this](Urls urls) {
            std::lock_guard lock(mutex_);
            deliveries_.push_back(std::move(urls));
            arrived_.notify_all();
        });
    }
    bool listening() const { return receiver_.has_value(); }
    std::vector<Urls> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return deliveries_.size() >= count; });
        return deliveries_;
    }

private:
    std::optional<desktop::HandoverReceiver> receiver_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Urls> deliveries_;
};

std::string expect_equal(const std::string& what, const auto& actual, const auto& expected) {
    if (actual == expected) return "";
    return what + ": got " + ::testing::PrintToString(actual) + ", expected " + ::testing::PrintToString(expected) +
           "\n";
}

// Runs in a network namespace of its own: the instance socket's name is then ours alone.
TEST(HandoverEntryTest, LaunchesWhileRunningHandTheLinkOverInsteadOfElevating) {
    EXPECT_TRUE(testing_support::in_private_namespaces([]() -> std::string {
        TempDir dir;
        // Installed, so that a launch that does elevate may: pkexec runs only an installed core.
        if (!testing_support::install_under_private_usr_local()) return "no private /usr/local";
        const std::string exe = testing_support::installed_program;
        const std::string stub_dir = dir / "bin";
        testing_support::install_stub_pkexec(stub_dir);
        const std::string runtime_dir = make_runtime_dir(dir, 65534);
        const std::vector<std::string> environment{"PATH=" + stub_dir + ":/usr/bin:/bin", "DISPLAY=:0",
                                                   "XDG_RUNTIME_DIR=" + runtime_dir};
        const std::vector<std::string> stranger_environment{"PATH=" + stub_dir + ":/usr/bin:/bin", "DISPLAY=:0"};
        const std::string link = "pellora://auth/callback?code=x";

        RunningInstanceDouble instance(65534, runtime_dir);
        if (!instance.listening()) return "the instance socket could not be bound";
        std::string failures;

        // The desktop user's launch: delivered, exit 0, no polkit.
        auto finished = testing_support::run_program_as(Identity{65534, 65534}, {exe, link}, environment, false);
        failures += expect_equal("desktop user's status", finished.status, 0);
        failures += expect_equal("pkexec started", std::filesystem::exists(stub_dir + "/argv"), false);

        // Another user has no instance of its own: it starts one, through polkit.
        finished = testing_support::run_program_as(Identity{65533, 65533}, {exe, "pellora://from-another-user"},
                                                   stranger_environment, false);
        failures += expect_equal("other user's status", finished.status, testing_support::stub_pkexec_status);
        failures += expect_equal("other user's pkexec arguments", testing_support::recorded_arguments(stub_dir),
                                 Urls{testing_support::installed_core, "DISPLAY=:0"});
        // Pointed at the desktop user's directory, it is still no instance of its: not delivered there.
        std::filesystem::remove(stub_dir + "/argv");
        finished = testing_support::run_program_as(Identity{65533, 65533}, {exe, "pellora://into-their-directory"},
                                                   environment, false);
        failures += expect_equal("other user's status in their directory", finished.status,
                                 testing_support::stub_pkexec_status);

        // `sudo pellora <link>` for the desktop user passes its links on and leaves, without polkit.
        std::vector<std::string> sudo_environment = environment;
        sudo_environment.push_back("SUDO_UID=65534");
        std::filesystem::remove(stub_dir + "/argv");
        finished = testing_support::run_program_as(Identity{0, 0}, {exe, "pellora://from-a-second-root-copy"},
                                                   sudo_environment, false);
        failures += expect_equal("sudo launch's status", finished.status, 0);
        failures += expect_equal("pkexec started by sudo launch", std::filesystem::exists(stub_dir + "/argv"), false);

        // One delivery at a time, in order: the other user's would sit between these two.
        failures += expect_equal("deliveries", instance.wait_for(2),
                                 std::vector<Urls>{{link}, {"pellora://from-a-second-root-copy"}});
        return failures;
    }));
}

// The core started as root keeps its files under root's own home, its journal and one-core lock
// under /var/lib: empty ones of this namespace.
bool private_root_home() {
    const passwd* root = ::getpwuid(0);
    return root != nullptr && ::mount("tmpfs", root->pw_dir, "tmpfs", 0, "mode=0700") == 0 &&
           ::mount("tmpfs", "/var/lib", "tmpfs", 0, nullptr) == 0;
}

TEST(HandoverEntryTest, RootInstanceWithoutARunningOneEntersStartUp) {
    EXPECT_TRUE(testing_support::in_private_namespaces([]() -> std::string {
        // No display here: reaching the window shell's start-up, which then fails for want of one, is
        // what shows that the instance entered start-up instead of handing over.
        if (!private_root_home()) return "no private root home";
        TempDir dir;
        const std::string runtime_dir = make_runtime_dir(dir, 0);
        auto finished = testing_support::run_program_as(Identity{0, 0}, {PELLORA_BINARY, "pellora://auth/callback"},
                                                        {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime_dir}, false);
        std::string failures = expect_equal("status", finished.status, 1);
        if ((finished.standard_output + finished.standard_error).find("Failed to start the window shell") ==
            std::string::npos) {
            failures += "start-up was not entered: " + finished.standard_output + finished.standard_error;
        }
        return failures;
    }));
}

}  // namespace
}  // namespace pellora
