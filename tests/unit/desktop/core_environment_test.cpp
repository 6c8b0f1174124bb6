#include "desktop/core_environment.hpp"

#include "environment_lookup.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

namespace pellora::desktop {
namespace {

using test_support::lookup_in;

std::map<std::string, std::string> as_map(const std::vector<std::string>& entries) {
    std::map<std::string, std::string> result;
    for (const auto& entry : entries) {
        const auto equals = entry.find('=');
        result.emplace(entry.substr(0, equals), entry.substr(equals + 1));
    }
    return result;
}

class PrivateDirectory {
public:
    PrivateDirectory(uid_t owner, mode_t mode) {
        path_ = testing::TempDir() + "/core-env-XXXXXX";
        if (::mkdtemp(path_.data()) == nullptr || ::chmod(path_.c_str(), mode) != 0 ||
            ::chown(path_.c_str(), owner, static_cast<gid_t>(-1)) != 0) {
            path_.clear();
        }
    }
    ~PrivateDirectory() {
        if (!path_.empty()) ::rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(CoreEnvironmentTest, KeepsOnlyWhatTheCoreNeedsWithItsOwnSearchPath) {
    const auto kept = as_map(core_environment(lookup_in({
        {"PATH", "/home/user/bin:/usr/bin"},
        {"LD_PRELOAD", "/home/user/evil.so"},
        {"LD_LIBRARY_PATH", "/home/user/lib"},
        {"OPENSSL_CONF", "/home/user/openssl.cnf"},
        {"OPENSSL_MODULES", "/home/user/ossl"},
        {"GIO_EXTRA_MODULES", "/home/user/gio"},
        {"GTK_PATH", "/home/user/gtk"},
        {"LOCPATH", "/home/user/locale"},
        {"GCONV_PATH", "/home/user/gconv"},
        {"TMPDIR", "/home/user/tmp"},
        {"HOME", "/home/user"},
        {"PELLORA_UPDATE_URL", "https://attacker.example"},
        {"PELLORA_UPDATE_CA_FILE", "/home/user/ca.pem"},
        {"SPDLOG_LEVEL", "debug"},
        {"PKEXEC_UID", "65534"},
        {"DISPLAY", ":0"},
        {"WAYLAND_DISPLAY", "wayland-0"},
        {"XAUTHORITY", "/home/user/.Xauthority"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/home/user/fake-bus"},
    })));
    const std::map<std::string, std::string> expected{
        {"PATH", std::string(core_search_path)},
        {"HOME", "/root"},
        {"SPDLOG_LEVEL", "debug"},
        {"PKEXEC_UID", "65534"},
        {"DISPLAY", ":0"},
        {"WAYLAND_DISPLAY", "wayland-0"},
        {"XAUTHORITY", "/home/user/.Xauthority"},
    };
    EXPECT_EQ(kept, expected);
}

TEST(CoreEnvironmentTest, DisplayValuesThatAreNotDisplaysAreDropped) {
    struct Case {
        const char* name;
        const char* value;
        bool kept;
    };
    const Case cases[] = {
        {"DISPLAY", ":0", true},
        {"DISPLAY", "localhost:10.0", true},
        {"DISPLAY", ":0;id", false},
        {"DISPLAY", "/tmp/x", false},
        {"WAYLAND_DISPLAY", "/run/user/1000/wayland-0", true},
        {"WAYLAND_DISPLAY", "../../wayland-0", false},
        {"XAUTHORITY", "relative/.Xauthority", false},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/dbus-lab", true},
    };
    for (const auto& c : cases) {
        const auto kept = as_map(core_environment(lookup_in({{c.name, c.value}})));
        EXPECT_EQ(kept.count(c.name) == 1, c.kept) << c.name << "=" << c.value;
    }
}

// The runtime directory decides whose bus and browser the core uses: only the desktop user's own.
TEST(CoreEnvironmentTest, RuntimeDirectoryIsKeptOnlyWhenItIsTheDesktopUsersPrivateOne) {
    ASSERT_EQ(::geteuid(), 0u) << "the fixtures hand directories to another account";
    const PrivateDirectory users(65534, 0700);
    const PrivateDirectory shared(65534, 0755);
    const PrivateDirectory someone_elses(1, 0700);
    ASSERT_FALSE(users.path().empty() || shared.path().empty() || someone_elses.path().empty());
    const std::string link = users.path() + "-link";
    ASSERT_EQ(::symlink(users.path().c_str(), link.c_str()), 0);
    struct Case {
        std::string directory;
        bool kept;
    };
    const Case cases[] = {
        {users.path(), true},
        {shared.path(), false},
        {someone_elses.path(), false},
        {link, false},
        {"relative/run", false},
    };
    for (const auto& c : cases) {
        const auto kept = as_map(core_environment(lookup_in({{"PKEXEC_UID", "65534"}, {"XDG_RUNTIME_DIR", c.directory}})));
        EXPECT_EQ(kept.count("XDG_RUNTIME_DIR") == 1, c.kept) << c.directory;
    }
    ::unlink(link.c_str());
}

}  // namespace
}  // namespace pellora::desktop
