#include "preferences/preference_store.hpp"

#include "preferences/atomic_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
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

std::optional<std::filesystem::path> password_database_home(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    if (found->pw_dir == nullptr || *found->pw_dir != '/') return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> home_directory() {
    if (auto home = absolute_from_env("HOME")) return home;
    return password_database_home(::getuid());
}

bool running_as_root() { return ::geteuid() == 0; }

// Opens `name` in `parent` without following a symlink, creating it when missing. Root writes
// here, so the directory must be root's alone: owned by root, writable by no one else.
Result<int> open_root_directory(int parent, const std::string& name, const std::filesystem::path& shown) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parent, name.c_str(), flags);
    if (fd < 0 && errno == ENOENT && ::mkdirat(parent, name.c_str(), 0700) == 0) fd = ::openat(parent, name.c_str(), flags);
    if (fd < 0) {
        const int error = errno;
        struct stat link {};
        if ((error == ELOOP || error == ENOTDIR) && ::fstatat(parent, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0) {
            const char* what = S_ISLNK(link.st_mode) ? "is a symbolic link" : "is not a directory";
            return AppError::other(fmt::format("Cannot create data directory: {} {}", shown.string(), what));
        }
        return AppError::other(fmt::format("Cannot create data directory: {}: {}", shown.string(), std::strerror(error)));
    }
    struct stat status {};
    const bool stat_ok = ::fstat(fd, &status) == 0;
    if (!stat_ok || status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        return AppError::other(fmt::format(
            "Cannot create data directory: {} must be owned by root and writable by no one else", shown.string()));
    }
    return fd;
}

// Every directory from / down to `directory`, checked and created one at a time. Since each is
// root's alone, no other user can swap one for a link once it has been checked.
Result<void> make_root_directory_chain(const std::filesystem::path& directory) {
    int current = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (current < 0) return AppError::other(fmt::format("Cannot create data directory: {}", std::strerror(errno)));
    std::filesystem::path shown = "/";
    for (const auto& part : directory.relative_path()) {
        shown /= part;
        auto next = open_root_directory(current, part.string(), shown);
        ::close(current);
        if (!next) return next.error();
        current = *next;
    }
    ::close(current);
    return {};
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
    // Root's environment may be the desktop user's (sudo -E): only the password database says
    // where root's home is.
    if (running_as_root()) {
        auto home = password_database_home(0);
        if (!home) return std::nullopt;
        return *home / ".local" / "share";
    }
    if (auto data_home = absolute_from_env("XDG_DATA_HOME")) return data_home;
    if (auto home = home_directory()) return *home / ".local" / "share";
    return std::nullopt;
}

Result<PreferenceStore> PreferenceStore::for_current_user() {
    auto data_home = user_data_home();
    if (!data_home) return AppError::other("Cannot find app data directory");
    PreferenceStore store(std::move(*data_home));
    store.root_owned_chain_ = running_as_root();
    return store;
}

Result<std::filesystem::path> PreferenceStore::dir() const {
    std::filesystem::path directory = data_home_ / app_directory;
    if (root_owned_chain_) {
        if (auto made = make_root_directory_chain(directory.lexically_normal()); !made) return made.error();
        return directory;
    }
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
