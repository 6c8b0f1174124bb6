#include "app/adblock_startup.hpp"

#include "adblock/data_dir.hpp"
#include "logging/log.hpp"
#include "preferences/preference_store.hpp"

#include <cstdio>
#include <cstdlib>

namespace pellora::app {
namespace {

const logging::Logger log{"lib"};

std::shared_ptr<runtime::AsyncRwLock<adblock::AdblockService>> shared_service(adblock::AdblockService service) {
    return std::make_shared<runtime::AsyncRwLock<adblock::AdblockService>>(std::move(service));
}

[[noreturn]] void fatal_fallback(const AppError& cause) {
    std::fprintf(stderr, "Fallback adblock init should not fail: %s\n", cause.message().c_str());
    std::exit(1);
}

}  // namespace

std::shared_ptr<runtime::AsyncRwLock<adblock::AdblockService>> create_adblock_service(const runtime::Executor& executor,
                                                                                      const adblock::AdblockSystem& system) {
    const auto data_home = user_data_home();
    const std::filesystem::path directory = (data_home ? *data_home : std::filesystem::path(".")) / "pellora";
    auto service = adblock::AdblockService::create(executor, directory, adblock::production_dependencies(system));
    if (service) return shared_service(std::move(*service));
    log.error("Failed to initialize adblock service, using dummy", {{"error", service.error().message()}});
    auto fallback = adblock::prepare_private_directory(std::filesystem::temp_directory_path() / "pellora-fallback");
    if (!fallback) fatal_fallback(fallback.error());
    auto retried = adblock::AdblockService::create(executor, *fallback, adblock::production_dependencies(system));
    if (!retried) fatal_fallback(retried.error());
    return shared_service(std::move(*retried));
}

}  // namespace pellora::app
