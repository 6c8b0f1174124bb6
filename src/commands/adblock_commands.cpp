#include "commands/adblock_commands.hpp"

#include "adblock/adblock_service.hpp"

#include <fmt/format.h>

namespace pellora::commands {
namespace {

using SharedAdblock = std::shared_ptr<runtime::AsyncRwLock<adblock::AdblockService>>;

AppError prefixed(std::string_view prefix, const AppError& error) {
    return AppError::other(fmt::format("{}{}", prefix, error.message()));
}

runtime::Task<Result<void>> enable_adblock(SharedAdblock adblock) {
    auto service = co_await adblock->write();
    auto started = co_await service->start();
    if (!started) co_return prefixed("Failed to start adblock: ", started.error());
    co_return Result<void>{};
}

runtime::Task<Result<void>> disable_adblock(SharedAdblock adblock) {
    auto service = co_await adblock->write();
    auto stopped = co_await service->stop();
    if (!stopped) co_return prefixed("Failed to stop adblock: ", stopped.error());
    co_return Result<void>{};
}

runtime::Task<Result<json::OrderedJson>> get_adblock_status(SharedAdblock adblock) {
    auto service = co_await adblock->read();
    json::OrderedJson status;
    status["enabled"] = service->running();
    status["ca_installed"] = service->root_installed();
    status["ca_cert_path"] = service->ca_cert_path();
    co_return status;
}

runtime::Task<Result<json::OrderedJson>> get_adblock_stats(SharedAdblock adblock) {
    auto service = co_await adblock->read();
    co_return adblock::stats::to_json(co_await service->get_stats());
}

runtime::Task<Result<void>> reset_adblock_stats(SharedAdblock adblock) {
    auto service = co_await adblock->read();
    co_await service->stats().reset();
    co_return Result<void>{};
}

runtime::Task<Result<std::string>> install_adblock_ca(SharedAdblock adblock) {
    auto service = co_await adblock->read();
    auto installed = service->install_root_ca();
    if (!installed) co_return prefixed("Failed to install Root CA: ", installed.error());
    co_return std::move(*installed);
}

runtime::Task<Result<std::string>> get_adblock_ca_path(SharedAdblock adblock) {
    auto service = co_await adblock->read();
    co_return service->ca_cert_path();
}

runtime::Task<Result<std::vector<std::string>>> get_adblock_whitelist(SharedAdblock adblock) {
    auto service = co_await adblock->read();
    co_return service->get_whitelist();
}

runtime::Task<Result<void>> add_adblock_whitelist(SharedAdblock adblock, std::string domain) {
    auto service = co_await adblock->read();
    auto added = co_await service->add_to_whitelist(std::move(domain));
    if (!added) co_return prefixed("Failed to add to whitelist: ", added.error());
    co_return Result<void>{};
}

runtime::Task<Result<void>> remove_adblock_whitelist(SharedAdblock adblock, std::string domain) {
    auto service = co_await adblock->read();
    auto removed = co_await service->remove_from_whitelist(std::move(domain));
    if (!removed) co_return prefixed("Failed to remove from whitelist: ", removed.error());
    co_return Result<void>{};
}

runtime::Task<Result<std::uint64_t>> update_adblock_filters(SharedAdblock adblock) {
    auto service = co_await adblock->read();
    auto rules = co_await service->update_filter_lists();
    if (!rules) co_return prefixed("Failed to update filters: ", rules.error());
    co_return *rules;
}

runtime::Task<Result<std::string>> get_adblock_filter_level(SharedAdblock adblock) {
    auto service = co_await adblock->read();
    co_return std::string(adblock::lists::to_string(service->filter_level()));
}

runtime::Task<Result<void>> set_adblock_filter_level(SharedAdblock adblock, std::string level) {
    const auto parsed = adblock::lists::filter_level_from_string(level);
    if (!parsed) co_return AppError::other(fmt::format("Failed to set filter level: Invalid filter level: {}", level));
    auto service = co_await adblock->write();
    service->set_filter_level(*parsed, level);
    co_return Result<void>{};
}

runtime::Task<Result<bool>> get_adblock_debug_logging(SharedAdblock adblock) {
    auto service = co_await adblock->read();
    co_return co_await service->stats().debug_logging_enabled();
}

runtime::Task<Result<void>> set_adblock_debug_logging(SharedAdblock adblock, bool enabled) {
    auto service = co_await adblock->read();
    co_await service->set_debug_logging(enabled);
    co_return Result<void>{};
}

// A process built without the ad blocker (the command-line tool) still lists the commands; they say so.
template <class Body, class... Args>
auto with_service(Body body, SharedAdblock adblock, Args... args) -> decltype(body(adblock, std::move(args)...)) {
    if (!adblock) co_return AppError::other("The ad blocker is not available in this process");
    co_return co_await body(std::move(adblock), std::move(args)...);
}

template <class Body>
void add_plain(CommandRegistry& registry, std::string name, Body body) {
    registry.add(std::move(name), [body](CommandContext context) { return with_service(body, context.shared.adblock); });
}

}  // namespace

runtime::Task<void> stop_adblock(SharedAdblock adblock) {
    auto service = co_await adblock->write();
    (void)co_await service->stop();  // logged; the guardian repairs what is left
}

void register_adblock_commands(CommandRegistry& registry) {
    add_plain(registry, "enable_adblock", enable_adblock);
    add_plain(registry, "disable_adblock", disable_adblock);
    add_plain(registry, "get_adblock_status", get_adblock_status);
    add_plain(registry, "get_adblock_stats", get_adblock_stats);
    add_plain(registry, "reset_adblock_stats", reset_adblock_stats);
    add_plain(registry, "install_adblock_ca", install_adblock_ca);
    add_plain(registry, "get_adblock_ca_path", get_adblock_ca_path);
    add_plain(registry, "get_adblock_whitelist", get_adblock_whitelist);
    add_plain(registry, "update_adblock_filters", update_adblock_filters);
    add_plain(registry, "get_adblock_filter_level", get_adblock_filter_level);
    add_plain(registry, "get_adblock_debug_logging", get_adblock_debug_logging);
    registry.add(
        "add_adblock_whitelist",
        [](CommandContext context, std::string domain) { return with_service(add_adblock_whitelist, context.shared.adblock, std::move(domain)); },
        Arg<std::string>{"domain"});
    registry.add(
        "remove_adblock_whitelist",
        [](CommandContext context, std::string domain) {
            return with_service(remove_adblock_whitelist, context.shared.adblock, std::move(domain));
        },
        Arg<std::string>{"domain"});
    registry.add(
        "set_adblock_filter_level",
        [](CommandContext context, std::string level) { return with_service(set_adblock_filter_level, context.shared.adblock, std::move(level)); },
        Arg<std::string>{"level"});
    registry.add(
        "set_adblock_debug_logging",
        [](CommandContext context, bool enabled) { return with_service(set_adblock_debug_logging, context.shared.adblock, enabled); },
        Arg<bool>{"enabled"});
}

}  // namespace pellora::commands
