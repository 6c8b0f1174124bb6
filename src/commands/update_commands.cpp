#include "commands/update_commands.hpp"

#include "updater/updater.hpp"

namespace pellora::commands {
namespace {

template <class T>
Result<T> as_app_result(updater::TextResult<T> outcome) {
    if (!outcome) return AppError::other(std::move(outcome.error().message));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*outcome);
    }
}

runtime::Task<Result<updater::UpdateInfo>> check(std::shared_ptr<updater::Updater> updater) {
    co_return as_app_result(co_await updater->check_for_updates());
}

runtime::Task<Result<std::string>> download(std::shared_ptr<updater::Updater> updater, CommandContext context,
                                            std::string url, std::string file_name) {
    auto report = [context](const updater::DownloadProgress& progress) {
        context.emit_record("update-download-progress", json::OrderedJson(progress));
    };
    co_return as_app_result(co_await updater->download_update(report, std::move(url), std::move(file_name)));
}

runtime::Task<Result<void>> install(std::shared_ptr<updater::Updater> updater, std::string path) {
    co_return as_app_result(co_await updater->install_update(std::move(path)));
}

}  // namespace

void register_update_commands(CommandRegistry& registry, std::shared_ptr<updater::Updater> updater) {
    registry.add("check_for_updates", [updater](CommandContext) { return check(updater); });
    registry.add(
        "download_update",
        [updater](CommandContext context, std::string url, std::string file_name) {
            return download(updater, std::move(context), std::move(url), std::move(file_name));
        },
        Arg<std::string>{"downloadUrl"}, Arg<std::string>{"fileName"});
    registry.add(
        "install_update", [updater](CommandContext, std::string path) { return install(updater, std::move(path)); },
        Arg<std::string>{"filePath"});
}

}  // namespace pellora::commands
