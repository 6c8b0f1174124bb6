#include "preferences/preference_store.hpp"

#include "preferences/atomic_file.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

namespace pellora {
namespace {

constexpr std::string_view app_directory = "pellora";
constexpr std::string_view preferences_file = "preferences.json";
constexpr std::string_view favorites_file = "favorites.json";
constexpr std::string_view recents_file = "recents.json";

std::optional<std::filesystem::path> absolute_from_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> home_directory() {
    if (auto home = absolute_from_env("HOME")) return home;
    passwd entry{};
    passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(content).str();
}

// Any failure on the way reads as `fallback`: a first start or a damaged file needs no set-up.
template <class T>
T load_or(const PreferenceStore& store, std::string_view file_name, T fallback) {
    const auto directory = store.dir();
    if (!directory) return fallback;
    const auto text = read_whole_file(*directory / file_name);
    if (!text) return fallback;
    auto value = json::read_json<T>(*text);
    if (!value) return fallback;
    return std::move(*value);
}

template <class T>
Result<void> save(const PreferenceStore& store, std::string_view file_name, const T& value) {
    auto directory = store.dir();
    if (!directory) return directory.error();
    const auto text = json::write_indented(value);
    if (!text) return AppError::other(fmt::format("Cannot serialize {}: {}", file_name, text.error().message));
    if (const auto error = replace_file_atomically(*directory / file_name, *text)) {
        return AppError::other(fmt::format("Cannot write {}: {}", file_name, error.message()));
    }
    return {};
}

}  // namespace

std::optional<std::filesystem::path> user_data_home() {
    if (auto data_home = absolute_from_env("XDG_DATA_HOME")) return data_home;
    if (auto home = home_directory()) return *home / ".local" / "share";
    return std::nullopt;
}

Result<PreferenceStore> PreferenceStore::for_current_user() {
    auto data_home = user_data_home();
    if (!data_home) return AppError::other("Cannot find app data directory");
    return PreferenceStore(std::move(*data_home));
}

Result<std::filesystem::path> PreferenceStore::dir() const {
    std::filesystem::path directory = data_home_ / app_directory;
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) return AppError::other(fmt::format("Cannot create data directory: {}", error.message()));
    return directory;
}

AppPreferences PreferenceStore::load_preferences() const {
    return load_or(*this, preferences_file, AppPreferences{});
}

Result<void> PreferenceStore::save_preferences(const AppPreferences& preferences) const {
    return save(*this, preferences_file, preferences);
}

std::vector<Uuid> PreferenceStore::load_favorites() const {
    return load_or(*this, favorites_file, std::vector<Uuid>{});
}

Result<void> PreferenceStore::save_favorites(const std::vector<Uuid>& favorites) const {
    return save(*this, favorites_file, favorites);
}

std::vector<RecentConnection> PreferenceStore::load_recents() const {
    return load_or(*this, recents_file, std::vector<RecentConnection>{});
}

Result<void> PreferenceStore::save_recents(const std::vector<RecentConnection>& recents) const {
    return save(*this, recents_file, recents);
}

Result<std::filesystem::path> prefs_dir() {
    auto store = PreferenceStore::for_current_user();
    if (!store) return store.error();
    return store->dir();
}

namespace {

// Loads fall back to their default when there is no data home at all.
template <class T, class Load>
T load_from_disk(Load load, T fallback) {
    const auto store = PreferenceStore::for_current_user();
    return store ? load(*store) : fallback;
}

template <class Save>
Result<void> save_to_disk(Save save) {
    const auto store = PreferenceStore::for_current_user();
    if (!store) return store.error();
    return save(*store);
}

}  // namespace

AppPreferences load_preferences_from_disk() {
    return load_from_disk([](const PreferenceStore& s) { return s.load_preferences(); }, AppPreferences{});
}

Result<void> save_preferences_to_disk(const AppPreferences& preferences) {
    return save_to_disk([&](const PreferenceStore& s) { return s.save_preferences(preferences); });
}

std::vector<Uuid> load_favorites_from_disk() {
    return load_from_disk([](const PreferenceStore& s) { return s.load_favorites(); }, std::vector<Uuid>{});
}

Result<void> save_favorites_to_disk(const std::vector<Uuid>& favorites) {
    return save_to_disk([&](const PreferenceStore& s) { return s.save_favorites(favorites); });
}

std::vector<RecentConnection> load_recents_from_disk() {
    return load_from_disk([](const PreferenceStore& s) { return s.load_recents(); },
                          std::vector<RecentConnection>{});
}

Result<void> save_recents_to_disk(const std::vector<RecentConnection>& recents) {
    return save_to_disk([&](const PreferenceStore& s) { return s.save_recents(recents); });
}

}  // namespace pellora
