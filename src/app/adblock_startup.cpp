#include "app/adblock_startup.hpp"

#include "adblock/crash_guard/guardian.hpp"
#include "adblock/data_dir.hpp"
#include "adblock/lists/curl_list_fetcher.hpp"
#include "adblock/proxy_binder.hpp"
#include "adblock/quic/quic_blocker.hpp"
#include "adblock/root_certificate.hpp"
#include "desktop/desktop_user_runner.hpp"
#include "logging/log.hpp"
#include "preferences/preference_store.hpp"

#include <cstdio>
#include <cstdlib>

namespace pellora::app {
namespace {

const logging::Logger log{"lib"};

std::vector<runtime::ProgramSpec> undo_programs(const std::optional<desktop::DesktopSession>& desktop) {
    std::vector<runtime::ProgramSpec> programs;
    if (desktop) {
        programs.push_back(desktop::desktop_user_program(desktop->user(), "gsettings",
                                                         {"set", "org.gnome.system.proxy", "mode", "'none'"}));
    }
    for (const char* firewall : {"iptables", "ip6tables"}) {
        runtime::ProgramSpec spec;
        spec.program = firewall;
        spec.arguments = adblock::quic::rule_arguments("-D");
        programs.push_back(std::move(spec));
    }
    return programs;
}

Result<adblock::AdblockService> build(const runtime::Executor& executor, const std::filesystem::path& directory,
                                      const AdblockStartup& startup) {
    adblock::AdblockDependencies dependencies;
    dependencies.load_root = adblock::system_root_certificate_loader();
    dependencies.bind_proxy = adblock::intercepting_proxy_binder();
    dependencies.fetchers = adblock::lists::CurlListFetcher::factory();
    dependencies.system = startup.system;
    dependencies.guardian = startup.guardian;
    return adblock::AdblockService::create(executor, directory, std::move(dependencies));
}

std::shared_ptr<runtime::AsyncRwLock<adblock::AdblockService>> shared_service(adblock::AdblockService service) {
    return std::make_shared<runtime::AsyncRwLock<adblock::AdblockService>>(std::move(service));
}

[[noreturn]] void fatal_fallback(const AppError& cause) {
    std::fprintf(stderr, "Fallback adblock init should not fail: %s\n", cause.message().c_str());
    std::exit(1);
}

}  // namespace

AdblockStartup prepare_adblock(const std::optional<desktop::DesktopSession>& desktop) {
    AdblockStartup startup;
    startup.system = adblock::SystemCommands::local_programs();
    if (desktop) {
        startup.system.gsettings = [user = desktop->user()](std::vector<std::string> arguments) {
            return desktop::run_as_desktop_user(user, "gsettings", std::move(arguments));
        };
    } else {
        log.warn("No desktop user: the ad blocker leaves the desktop proxy setting alone");
    }
    std::string error;
    startup.guardian = adblock::crash_guard::CrashGuardian::start(undo_programs(desktop), error);
    if (!startup.guardian) log.warn("Ad blocker runs without its crash guardian", {{"error", error}});
    return startup;
}

std::shared_ptr<runtime::AsyncRwLock<adblock::AdblockService>> create_adblock_service(const runtime::Executor& executor,
                                                                                      AdblockStartup startup) {
    const auto data_home = user_data_home();
    const std::filesystem::path directory = (data_home ? *data_home : std::filesystem::path(".")) / "pellora";
    auto service = build(executor, directory, startup);
    if (service) return shared_service(std::move(*service));
    log.error("Failed to initialize adblock service, using dummy", {{"error", service.error().message()}});
    auto fallback = adblock::prepare_private_directory(std::filesystem::temp_directory_path() / "pellora-fallback");
    if (!fallback) fatal_fallback(fallback.error());
    auto retried = build(executor, *fallback, startup);
    if (!retried) fatal_fallback(retried.error());
    return shared_service(std::move(*retried));
}

}  // namespace pellora::app
