#include "commands/preference_commands.hpp"

#include "preferences/preference_store.hpp"

namespace pellora::commands {

void register_preference_commands(CommandRegistry& registry) {
    registry.add("load_preferences", [](CommandContext) -> runtime::Task<Result<AppPreferences>> {
        co_return load_preferences_from_disk();
    });
    registry.add(
        "save_preferences",
        [](CommandContext, AppPreferences prefs) -> runtime::Task<Result<void>> {
            co_return save_preferences_to_disk(prefs);
        },
        Arg<AppPreferences>{"prefs"});
    registry.add("load_favorites", [](CommandContext) -> runtime::Task<Result<std::vector<Uuid>>> {
        co_return load_favorites_from_disk();
    });
    registry.add(
        "save_favorites",
        [](CommandContext, std::vector<Uuid> server_ids) -> runtime::Task<Result<void>> {
            co_return save_favorites_to_disk(server_ids);
        },
        Arg<std::vector<Uuid>>{"serverIds"});
    registry.add("load_recents", [](CommandContext) -> runtime::Task<Result<std::vector<RecentConnection>>> {
        co_return load_recents_from_disk();
    });
    registry.add(
        "save_recents",
        [](CommandContext, std::vector<RecentConnection> recents) -> runtime::Task<Result<void>> {
            co_return save_recents_to_disk(recents);
        },
        Arg<std::vector<RecentConnection>>{"recents"});
}

}  // namespace pellora::commands
