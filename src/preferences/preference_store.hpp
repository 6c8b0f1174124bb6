#pragma once

#include "errors/app_error.hpp"
#include "state/app_preferences.hpp"
#include "state/records.hpp"

#include <filesystem>
#include <optional>
#include <vector>

namespace pellora {

// The user's data directory: XDG_DATA_HOME when it holds an absolute path, else .local/share in
// the home directory. As root it is .local/share in root's home from the password database,
// whatever the environment says.
std::optional<std::filesystem::path> user_data_home();

// "preferences.json", "favorites.json" and "recents.json" in <data home>/pellora. Loads never
// fail: a missing, unreadable or malformed file reads as the defaults or an empty list. Saves
// replace the file atomically, so a crash or a concurrent load never sees half a file, and a
// failed save leaves the old file as it was.
class PreferenceStore {
public:
    explicit PreferenceStore(std::filesystem::path data_home) : data_home_(std::move(data_home)) {}
    // The running user's store; "Cannot find app data directory" when there is no data home. As
    // root, every directory on the way is opened without following symlinks and must be owned by
    // root and writable by no one else.
    static Result<PreferenceStore> for_current_user();

    // The directory, created with all missing parents.
    Result<std::filesystem::path> dir() const;

    AppPreferences load_preferences() const;
    Result<void> save_preferences(const AppPreferences& preferences) const;
    std::vector<Uuid> load_favorites() const;
    Result<void> save_favorites(const std::vector<Uuid>& favorites) const;
    std::vector<RecentConnection> load_recents() const;
    Result<void> save_recents(const std::vector<RecentConnection>& recents) const;

private:
    std::filesystem::path data_home_;
    bool root_owned_chain_ = false;
};

// The same operations on the running user's store.
Result<std::filesystem::path> prefs_dir();
AppPreferences load_preferences_from_disk();
Result<void> save_preferences_to_disk(const AppPreferences& preferences);
std::vector<Uuid> load_favorites_from_disk();
Result<void> save_favorites_to_disk(const std::vector<Uuid>& favorites);
std::vector<RecentConnection> load_recents_from_disk();
Result<void> save_recents_to_disk(const std::vector<RecentConnection>& recents);

}  // namespace pellora
