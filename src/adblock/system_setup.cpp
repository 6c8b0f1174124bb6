#include "adblock/system_setup.hpp"

#include "adblock/crash_guard/guardian.hpp"
#include "adblock/lists/curl_list_fetcher.hpp"
#include "adblock/proxy_binder.hpp"
#include "adblock/quic/quic_blocker.hpp"
#include "adblock/root_certificate.hpp"
#include "desktop/desktop_user_runner.hpp"
#include "logging/log.hpp"

namespace pellora::adblock {
namespace {

const logging::Logger log{"adblock"};

std::vector<runtime::ProgramSpec> undo_programs(const std::optional<desktop::DesktopUser>& desktop_user) {
    std::vector<runtime::ProgramSpec> programs;
    if (desktop_user) {
        programs.push_back(desktop::desktop_user_program(*desktop_user, "gsettings",
                                                         {"set", "org.gnome.system.proxy", "mode", "'none'"}));
    }
    for (const char* firewall : {"iptables", "ip6tables"}) {
        runtime::ProgramSpec spec;
        spec.program = firewall;
        spec.arguments = quic::rule_arguments("-D");
        programs.push_back(std::move(spec));
    }
    return programs;
}

}  // namespace

AdblockSystem prepare_adblock_system(const std::optional<desktop::DesktopUser>& desktop_user) {
    AdblockSystem prepared;
    prepared.system = SystemCommands::local_programs();
    if (desktop_user) prepared.desktop_uid = desktop_user->uid;
    if (desktop_user) {
        prepared.system.gsettings = [user = *desktop_user](std::vector<std::string> arguments) {
            return desktop::run_as_desktop_user(user, "gsettings", std::move(arguments));
        };
    } else {
        log.warn("No desktop user: the ad blocker leaves the desktop proxy setting alone");
    }
    std::string error;
    prepared.guardian = crash_guard::CrashGuardian::start(undo_programs(desktop_user), error);
    if (!prepared.guardian) log.warn("Ad blocker runs without its crash guardian", {{"error", error}});
    return prepared;
}

AdblockDependencies production_dependencies(const AdblockSystem& system) {
    AdblockDependencies dependencies;
    dependencies.load_root = system_root_certificate_loader();
    dependencies.bind_proxy = intercepting_proxy_binder(system.desktop_uid);
    dependencies.fetchers = lists::CurlListFetcher::factory();
    dependencies.system = system.system;
    dependencies.guardian = system.guardian;
    return dependencies;
}

}  // namespace pellora::adblock
