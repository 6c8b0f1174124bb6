#include "desktop/entry.hpp"

#include "desktop/desktop_user.hpp"
#include "desktop/elevation.hpp"
#include "desktop/launch.hpp"
#include "logging/log.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pellora::desktop {
namespace {

const logging::Logger log{"desktop"};

// How long a core that closed the channel before serving gets to report its status.
constexpr std::chrono::seconds core_exit_wait{10};

struct Claim {
    bool handed_over = false;
    int failure = 0;  // an exit status when the socket could not be claimed
    std::optional<HandoverReceiver> receiver;
};

// Links go to this user's running instance if there is one; otherwise this launch becomes it.
Claim claim_instance(const std::optional<std::string>& socket, uid_t uid, const std::vector<std::string>& links) {
    Claim claim;
    if (!socket) {
        log.warn("No private runtime directory: this instance takes no hand-overs");
        return claim;
    }
    if (hand_over(links, *socket, uid) == HandoverOutcome::Delivered) {
        claim.handed_over = true;
        return claim;
    }
    auto receiver = HandoverReceiver::bind(uid, *socket);
    if (receiver) {
        claim.receiver.emplace(std::move(*receiver));
        return claim;
    }
    // Another launch claimed it a moment ago: hand over to that one instead.
    if (receiver.error().in_use && hand_over(links, *socket, uid) == HandoverOutcome::Delivered) {
        claim.handed_over = true;
        return claim;
    }
    std::fprintf(stderr, "Failed to claim the instance socket: %s\n", receiver.error().text.c_str());
    claim.failure = 1;
    return claim;
}

int enter_start_up(CoreProcess process, std::unique_ptr<channel::CoreClient> channel, Claim claim,
                   std::vector<std::string> links) {
    if (!channel->wait_until_ready()) {
        // Refused at the polkit prompt, or the core failed to start: its status is ours.
        return process.wait(core_exit_wait).value_or(1);
    }
    return run(LaunchContext{std::move(claim.receiver), std::move(links), std::move(process), std::move(channel)});
}

std::string executable_path() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

int start_as_user(const std::vector<std::string>& links) {
    auto user = desktop_user_from_environment([](std::string_view name) -> std::optional<std::string> {
        // An ordinary launch is always for its own user, whatever the environment says.
        if (name == "PKEXEC_UID" || name == "SUDO_UID") return std::nullopt;
        return process_environment(name);
    });
    const uid_t uid = ::getuid();
    const std::string runtime_dir = user ? user->runtime_dir : "/run/user/" + std::to_string(uid);
    auto claim = claim_instance(private_instance_socket(runtime_dir, uid), uid, links);
    if (claim.handed_over || claim.failure != 0) return claim.failure;

    const auto core = core_executable();
    if (!core) {
        std::fprintf(stderr, "Failed to get current exe path\n");
        return 1;
    }
    auto started = CoreProcess::start_through_pkexec(*core, executable_path());
    if (!started) return 1;
    auto channel = std::make_unique<channel::CoreClient>(started->channel);
    return enter_start_up(std::move(started->process), std::move(channel), std::move(claim), links);
}

// `sudo pellora`: the core keeps root, the window goes to the invoking user without a second prompt.
int start_as_root(const std::vector<std::string>& links) {
    auto user = desktop_user_from_process_environment();
    if (!user) {
        std::fprintf(stderr, "%s\n", user.error().message().c_str());
        return 1;
    }
    const auto socket = private_instance_socket(user->runtime_dir, user->uid);
    if (socket && hand_over(links, *socket, user->uid) == HandoverOutcome::Delivered) return 0;

    const auto core = core_executable();
    if (!core) {
        std::fprintf(stderr, "Failed to get current exe path\n");
        return 1;
    }
    auto started = CoreProcess::start_directly(*core);
    if (!started) return 1;
    // Owned from here on: leaving early closes the channel, and the core ends with it.
    auto channel = std::make_unique<channel::CoreClient>(started->channel);
    if (user->uid != 0 && !become_desktop_user(*user)) {
        std::fprintf(stderr, "Failed to switch the window to uid %u\n", static_cast<unsigned>(user->uid));
        return 1;
    }
    auto claim = claim_instance(socket, user->uid, links);
    if (claim.handed_over || claim.failure != 0) return claim.failure;
    return enter_start_up(std::move(started->process), std::move(channel), std::move(claim), links);
}

}  // namespace

int program_entry(int argc, char** argv) {
    if (!logging::install(logging::Filter::from_environment())) {
        std::fprintf(stderr, "Unable to install global subscriber\n");
        return 1;
    }
    const std::vector<std::string> links = deep_link_arguments({argv + 1, argv + argc});
    if (::geteuid() == 0) return start_as_root(links);
    return start_as_user(links);
}

}  // namespace pellora::desktop
