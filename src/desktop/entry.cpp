#include "desktop/entry.hpp"

#include "desktop/elevation.hpp"
#include "desktop/launch.hpp"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace pellora::desktop {
namespace {

int start_as_root(const std::vector<std::string>& arguments) {
    auto user = desktop_user_from_process_environment();
    std::vector<std::string> links = deep_link_arguments(arguments);

    auto receiver = HandoverReceiver::bind(user ? user->uid : uid_t{0});
    if (!receiver) {
        // A second root copy (polkit was asked after all): pass the links on and leave.
        if (receiver.error().in_use && hand_over(links) == HandoverOutcome::Delivered) return 0;
        std::fprintf(stderr, "Failed to claim the instance socket: %s\n",
                     receiver.error().in_use ? "it belongs to another process" : receiver.error().text.c_str());
        return 1;
    }

    LaunchContext context{std::nullopt, std::move(*receiver), std::move(links)};
    if (user) context.desktop.emplace(DesktopSession::open(std::move(*user)));
    return run(std::move(context));
}

}  // namespace

int program_entry(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (::getuid() == 0) return start_as_root(arguments);
    if (hand_over(deep_link_arguments(arguments)) == HandoverOutcome::Delivered) return 0;
    return relaunch_elevated(arguments);
}

}  // namespace pellora::desktop
