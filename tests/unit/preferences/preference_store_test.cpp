#include "preferences/preference_store.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

namespace pellora {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view default_preferences_file =
    "{\n"
    "  \"auto_connect_on_launch\": false,\n"
    "  \"launch_on_startup\": false,\n"
    "  \"kill_switch_enabled\": false,\n"
    "  \"notifications_enabled\": true,\n"
    "  \"custom_dns\": null,\n"
    "  \"minimize_to_tray_on_close\": true,\n"
    "  \"bonding_mode\": \"None\",\n"
    "  \"theme\": \"system\"\n"
    "}";

Uuid uuid(std::string_view text) { return *json::parse_uuid(text); }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const fs::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Sets or unsets one environment variable for the length of a test.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Runs `body` in a forked child and returns what it reported, so that namespace and credential
// changes die with the child.
std::string in_child(const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        const std::string report = body();
        [[maybe_unused]] auto written = ::write(pipe_fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return report;
}

class PreferenceStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "pellora-prefs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path data_home() const { return root_ / "data"; }
    fs::path dir() const { return data_home() / "pellora"; }
    PreferenceStore store() const { return PreferenceStore(data_home()); }

    std::vector<std::string> files_in_dir() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir())) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path root_;
};

TEST_F(PreferenceStoreTest, FirstStartReadsDefaultsAndCreatesTheDirectory) {
    ASSERT_FALSE(fs::exists(data_home()));
    EXPECT_EQ(store().load_preferences(), AppPreferences{});
    EXPECT_TRUE(store().load_favorites().empty());
    EXPECT_TRUE(store().load_recents().empty());
    EXPECT_TRUE(fs::is_directory(dir()));
    EXPECT_EQ(store().dir().value(), dir());
}

TEST_F(PreferenceStoreTest, FilesAreWrittenByteExact) {
    ASSERT_TRUE(store().save_preferences(AppPreferences{}));
    EXPECT_EQ(read_file(dir() / "preferences.json"), default_preferences_file);

    ASSERT_TRUE(store().save_favorites({}));
    EXPECT_EQ(read_file(dir() / "favorites.json"), "[]");
    ASSERT_TRUE(store().save_favorites({uuid("6F1C2A4E3B5D4E7F8A9B0C1D2E3F4A5B"), uuid("00000000-0000-4000-8000-000000000001")}));
    EXPECT_EQ(read_file(dir() / "favorites.json"),
              "[\n  \"6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5b\",\n  \"00000000-0000-4000-8000-000000000001\"\n]");

    ASSERT_TRUE(store().save_recents({}));
    EXPECT_EQ(read_file(dir() / "recents.json"), "[]");
    ASSERT_TRUE(store().save_recents({{uuid("6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5b"), "Oslo", "NO", "today"}}));
    EXPECT_EQ(read_file(dir() / "recents.json"),
              "[\n  {\n    \"server_id\": \"6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5b\",\n    \"city\": \"Oslo\",\n"
              "    \"country_code\": \"NO\",\n    \"connected_at\": \"today\"\n  }\n]");

    EXPECT_EQ(files_in_dir(), (std::vector<std::string>{"favorites.json", "preferences.json", "recents.json"}));
}

TEST_F(PreferenceStoreTest, SavedValuesLoadBack) {
    AppPreferences preferences;
    preferences.bonding_mode = "Speed";
    preferences.custom_dns = "1.1.1.1";
    preferences.kill_switch_enabled = true;
    const std::vector<Uuid> favorites{uuid("6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5b")};
    const std::vector<RecentConnection> recents{{favorites[0], "Oslo", "NO", "today"}, {favorites[0], "Rome", "IT", ""}};
    ASSERT_TRUE(store().save_preferences(preferences));
    ASSERT_TRUE(store().save_favorites(favorites));
    ASSERT_TRUE(store().save_recents(recents));
    EXPECT_EQ(store().load_preferences(), preferences);
    EXPECT_EQ(store().load_favorites(), favorites);
    EXPECT_EQ(store().load_recents(), recents);
}

TEST_F(PreferenceStoreTest, PreferenceFilesThatLoadAsDefaults) {
    AppPreferences dark;
    dark.theme = "dark";
    struct Case {
        std::string name;
        std::string content;
        AppPreferences expected;
    };
    const Case cases[] = {
        {"only theme", R"({"theme": "dark"})", dark},
        {"notifications as text", R"({"notifications_enabled": "yes", "theme": "dark"})", AppPreferences{}},
        {"theme twice", R"({"theme": "dark", "theme": "dark"})", AppPreferences{}},
        {"custom_dns null", R"({"custom_dns": null, "theme": "dark"})", dark},
        {"unknown keys", R"({"adblock_enabled": true, "theme": "dark"})", dark},
        {"not JSON", "theme=dark", AppPreferences{}},
        {"cut short", R"({"theme": "dark")", AppPreferences{}},
        {"text after the value", R"({"theme": "dark"} {})", AppPreferences{}},
        {"white space after the value", "{\"theme\": \"dark\"}\n\n", dark},
        {"empty file", "", AppPreferences{}},
        {"invalid UTF-8", "{\"theme\": \"\xff\"}", AppPreferences{}},
    };
    ASSERT_TRUE(store().dir());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir() / "preferences.json", c.content);
        EXPECT_EQ(store().load_preferences(), c.expected);
    }

    // The next save simply replaces what could not be read.
    write_file(dir() / "preferences.json", R"({"notifications_enabled": "yes"})");
    ASSERT_TRUE(store().save_preferences(store().load_preferences()));
    EXPECT_EQ(read_file(dir() / "preferences.json"), default_preferences_file);
}

TEST_F(PreferenceStoreTest, ListFilesThatLoadAsEmpty) {
    struct Case {
        std::string name;
        std::string favorites;
        std::size_t count;
    };
    const Case cases[] = {
        {"ids in several forms", R"(["6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5b", "6F1C2A4E3B5D4E7F8A9B0C1D2E3F4A5B"])", 2},
        {"one string that is not a UUID", R"(["berlin"])", 0},
        {"one good, one bad", R"(["6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5b", 7])", 0},
        {"an object", R"({"a": 1})", 0},
    };
    ASSERT_TRUE(store().dir());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir() / "favorites.json", c.favorites);
        EXPECT_EQ(store().load_favorites().size(), c.count);
    }
    write_file(dir() / "recents.json", R"([{"server_id": "6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5b", "city": "Oslo"}])");
    EXPECT_TRUE(store().load_recents().empty());
}

TEST_F(PreferenceStoreTest, SavingUserInterfacePreferencesKeepsOnlyTheEightKeys) {
    const auto from_ui = json::read_json<AppPreferences>(
        R"({"auto_connect_on_launch":false,"launch_on_startup":false,"kill_switch_enabled":false,)"
        R"("notifications_enabled":true,"custom_dns":null,"minimize_to_tray_on_close":true,)"
        R"("bonding_mode":"None","theme":"system","adblock_enabled":true,"adblock_filter_level":"strict"})");
    ASSERT_TRUE(from_ui.has_value());
    ASSERT_TRUE(store().save_preferences(*from_ui));
    EXPECT_EQ(read_file(dir() / "preferences.json"), default_preferences_file);
}

TEST_F(PreferenceStoreTest, ReplacingAFileKeepsItsModeAndLeavesNoTemporaryFile) {
    ASSERT_TRUE(store().save_preferences(AppPreferences{}));
    ASSERT_EQ(::chmod((dir() / "preferences.json").c_str(), 0600), 0);
    AppPreferences dark;
    dark.theme = "dark";
    ASSERT_TRUE(store().save_preferences(dark));
    EXPECT_EQ(fs::status(dir() / "preferences.json").permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(store().load_preferences(), dark);
    EXPECT_EQ(files_in_dir(), std::vector<std::string>{"preferences.json"});
}

TEST_F(PreferenceStoreTest, SaveErrors) {
    // A file where the data home should be: the directory cannot be created, even as root.
    fs::create_directories(root_);
    write_file(root_ / "file", "x");
    const PreferenceStore blocked(root_ / "file");
    const auto error = blocked.save_preferences(AppPreferences{});
    ASSERT_TRUE(error.has_error());
    EXPECT_EQ(error.error(), AppError::other("Cannot create data directory: Not a directory"));
    EXPECT_EQ(blocked.save_favorites({}).error(), error.error());
    EXPECT_EQ(blocked.load_preferences(), AppPreferences{});

    // Invalid UTF-8 has no JSON form.
    AppPreferences broken;
    broken.theme = "\xff";
    const auto unserializable = store().save_preferences(broken);
    ASSERT_TRUE(unserializable.has_error());
    EXPECT_TRUE(unserializable.error().message().starts_with("Cannot serialize preferences.json: "))
        << unserializable.error().message();
    EXPECT_FALSE(fs::exists(dir() / "preferences.json"));
}

// Root ignores permission bits, so the test makes the directory read-only with a bind mount in a
// mount namespace of its own; the host's mounts never change.
TEST_F(PreferenceStoreTest, ReadOnlyFileSystemFailsAndKeepsTheOldFile) {
    AppPreferences dark;
    dark.theme = "dark";
    ASSERT_TRUE(store().save_preferences(dark));
    ASSERT_TRUE(store().save_favorites({uuid("6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5b")}));
    const std::string old_preferences = read_file(dir() / "preferences.json");
    const std::string old_favorites = read_file(dir() / "favorites.json");

    const std::string report = in_child([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0) return "unshare failed";
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private failed";
        if (::mount(dir().c_str(), dir().c_str(), nullptr, MS_BIND, nullptr) != 0) return "bind failed";
        if (::mount(nullptr, dir().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            return "remount failed";
        }
        const auto preferences = store().save_preferences(AppPreferences{});
        const auto favorites = store().save_favorites({});
        const auto recents = store().save_recents({});
        return (preferences ? std::string("saved") : preferences.error().message()) + "|" +
               (favorites ? std::string("saved") : favorites.error().message()) + "|" +
               (recents ? std::string("saved") : recents.error().message()) + "|" +
               (store().load_preferences() == dark ? "old file readable" : "old file lost");
    });
    EXPECT_EQ(report,
              "Cannot write preferences.json: Read-only file system|"
              "Cannot write favorites.json: Read-only file system|"
              "Cannot write recents.json: Read-only file system|old file readable");
    EXPECT_EQ(read_file(dir() / "preferences.json"), old_preferences);
    EXPECT_EQ(read_file(dir() / "favorites.json"), old_favorites);
    EXPECT_EQ(files_in_dir(), (std::vector<std::string>{"favorites.json", "preferences.json"}));
}

// A save that runs out of space half-way must not cost the user the settings already on disk:
// a full file system of its own, in a private mount namespace, gives the failure on demand.
TEST_F(PreferenceStoreTest, FullFileSystemFailsAndKeepsTheOldFile) {
    ASSERT_TRUE(store().dir());
    const std::string report = in_child([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0) return "unshare failed";
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private failed";
        if (::mount("tmpfs", dir().c_str(), "tmpfs", 0, "size=64k") != 0) return "tmpfs failed";
        AppPreferences dark;
        dark.theme = "dark";
        if (!store().save_preferences(dark)) return "first save failed";
        const std::string before = read_file(dir() / "preferences.json");
        AppPreferences huge = dark;
        huge.custom_dns = std::string(256 * 1024, 'a');
        const auto saved = store().save_preferences(huge);
        std::string entries;
        for (const auto& entry : fs::directory_iterator(dir())) entries += entry.path().filename().string() + ";";
        return (saved ? std::string("saved") : saved.error().message()) + "|" +
               (read_file(dir() / "preferences.json") == before ? "old file intact" : "old file damaged") + "|" +
               entries;
    });
    EXPECT_EQ(report, "Cannot write preferences.json: No space left on device|old file intact|preferences.json;");
}

TEST_F(PreferenceStoreTest, DataHomeComesFromTheEnvironmentOfAnOrdinaryUser) {
    // An ordinary user's process; the child drops to nobody, who owns the test's directory.
    const std::string report = in_child([&]() -> std::string {
        for (const auto& entry : fs::recursive_directory_iterator(root_)) (void)::chown(entry.path().c_str(), 65534, 65534);
        if (::chown(root_.c_str(), 65534, 65534) != 0) return "chown failed";
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return "setuid failed";
        std::string failures;
        auto check = [&failures](bool ok, const char* what) {
            if (!ok) failures += std::string(what) + ";";
        };
        ::setenv("XDG_DATA_HOME", data_home().c_str(), 1);
        ::setenv("HOME", "/nonexistent-home", 1);
        check(user_data_home() == data_home(), "XDG_DATA_HOME");
        check(prefs_dir() && *prefs_dir() == dir(), "prefs_dir");
        check(save_favorites_to_disk({uuid("6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5b")}).has_value(), "save favorites");
        check(load_favorites_from_disk().size() == 1u, "load favorites");
        check(load_recents_from_disk().empty(), "load recents");
        check(save_preferences_to_disk(AppPreferences{}).has_value(), "save preferences");
        check(read_file(dir() / "preferences.json") == default_preferences_file, "file");
        check(load_preferences_from_disk() == AppPreferences{}, "load preferences");
        // A relative XDG_DATA_HOME is ignored, as the base-directory convention asks.
        ::setenv("XDG_DATA_HOME", "relative/data", 1);
        ::setenv("HOME", root_.c_str(), 1);
        check(user_data_home() == root_ / ".local" / "share", "relative XDG_DATA_HOME");
        ::unsetenv("XDG_DATA_HOME");
        check(user_data_home() == root_ / ".local" / "share", "HOME alone");
        return failures;
    });
    EXPECT_EQ(report, "");
}

// Root's data home is its own and is never reached through a link: `sudo -E` hands root the
// desktop user's HOME and XDG_DATA_HOME, and a link the user planted would aim root's writes.
TEST_F(PreferenceStoreTest, RootIgnoresTheEnvironmentAndFollowsNoLink) {
    if (::geteuid() != 0) GTEST_FAIL() << "needs root to mount a private home for root";
    const fs::path home = getpwuid(0)->pw_dir;
    const fs::path elsewhere = root_ / "elsewhere";
    fs::create_directories(elsewhere);
    struct Case {
        const char* name;
        std::function<void()> arrange;  // on an empty root home
        std::string error;              // "" when the save must succeed
    };
    const std::string prefix = "Cannot create data directory: ";
    const Case cases[] = {
        {"fresh home", [] {}, ""},
        {"existing chain", [&] { fs::create_directories(home / ".local" / "share" / "pellora"); }, ""},
        {".local is a link", [&] { fs::create_directory_symlink(elsewhere, home / ".local"); },
         prefix + (home / ".local").string() + " is a symbolic link"},
        {"pellora is a link",
         [&] {
             fs::create_directories(home / ".local" / "share");
             fs::create_directory_symlink(elsewhere, home / ".local" / "share" / "pellora");
         },
         prefix + (home / ".local/share/pellora").string() + " is a symbolic link"},
        {"pellora is a file", [&] {
             fs::create_directories(home / ".local" / "share");
             std::ofstream(home / ".local" / "share" / "pellora") << "";
         },
         prefix + (home / ".local/share/pellora").string() + " is not a directory"},
        {"share owned by another user",
         [&] {
             fs::create_directories(home / ".local" / "share");
             (void)::chown((home / ".local" / "share").c_str(), 65534, 65534);
         },
         prefix + (home / ".local/share").string() + " must be owned by root and writable by no one else"},
        {"share writable by others",
         [&] {
             fs::create_directories(home / ".local" / "share");
             fs::permissions(home / ".local" / "share", fs::perms::all);
         },
         prefix + (home / ".local/share").string() + " must be owned by root and writable by no one else"},
    };
    for (const auto& c : cases) {
        const std::string report = in_child([&]() -> std::string {
            if (::unshare(CLONE_NEWNS) != 0) return "unshare failed";
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private failed";
            if (::mount("tmpfs", home.c_str(), "tmpfs", 0, "mode=0700") != 0) return "tmpfs failed";
            ::setenv("HOME", elsewhere.c_str(), 1);
            ::setenv("XDG_DATA_HOME", elsewhere.c_str(), 1);
            c.arrange();
            const auto saved = save_preferences_to_disk(AppPreferences{});
            if (!fs::is_empty(elsewhere)) return "wrote through the environment or a link";
            if (!saved) return saved.error().message();
            if (read_file(home / ".local/share/pellora/preferences.json") != default_preferences_file) return "not in root's home";
            return "";
        });
        EXPECT_EQ(report, c.error) << c.name;
    }
}

TEST_F(PreferenceStoreTest, NoDataHomeAtAll) {
    // A user without HOME, XDG_DATA_HOME or a passwd entry; the child drops to such a uid.
    const std::string report = in_child([]() -> std::string {
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("HOME");
        if (::setgid(64999) != 0 || ::setuid(64999) != 0) return "setuid failed";
        const auto dir = prefs_dir();
        const auto saved = save_recents_to_disk({});
        return (dir ? "found " + dir->string() : dir.error().message()) + "|" +
               (saved ? std::string("saved") : saved.error().message()) + "|" +
               (load_preferences_from_disk() == AppPreferences{} ? "defaults" : "not defaults");
    });
    EXPECT_EQ(report, "Cannot find app data directory|Cannot find app data directory|defaults");
}

}  // namespace
}  // namespace pellora
