#include "desktop/desktop_session.hpp"
#include "keychain/keychain.hpp"

#include "process_fixture.hpp"
#include "secret_service_sandbox.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace pellora {
namespace {

// The root instance as pkexec leaves it: the invoking uid and the forwarded runtime directory, no
// bus address, no display. Each case runs in its own child so that GIO starts afresh.
class CrossUserKeyringTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(sandbox_.failure(), ""); }

    void become_pkexec_child(bool with_bus_address) const {
        ::setenv("PKEXEC_UID", "65534", 1);
        ::setenv("XDG_RUNTIME_DIR", sandbox_.runtime_dir().c_str(), 1);
        ::unsetenv("DISPLAY");
        if (with_bus_address) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", sandbox_.bus_address().c_str(), 1);
        } else {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    }

    testing_support::SecretServiceSandbox sandbox_{
        testing_support::SandboxOptions{.owner = 65534, .owner_group = 65534}};
};

TEST_F(CrossUserKeyringTest, WithoutTheBridgeRootCannotReachTheUsersKeyring) {
    struct Case {
        const char* name;
        bool with_bus_address;
        std::string message;
    };
    const Case cases[] = {
        {"only the forwarded variables", false,
         "Keychain error: Failed to load 'wg_private_key' from keychain: "
         "Cannot autolaunch D-Bus without X11 $DISPLAY"},
        {"the user's bus named outright refuses root", true,
         "Keychain error: Failed to load 'wg_private_key' from keychain: The connection is closed"},
    };
    for (const auto& c : cases) {
        const std::string outcome = testing_support::in_child([&]() -> std::string {
            become_pkexec_child(c.with_bus_address);
            auto loaded = Keychain::load("wg_private_key");
            return loaded ? "loaded" : loaded.error().message();
        });
        EXPECT_EQ(outcome, c.message) << c.name;
    }
}

TEST_F(CrossUserKeyringTest, WithTheBridgeRootUsesTheUsersKeyringAndStaysRoot) {
    const std::string outcome = testing_support::in_child([&]() -> std::string {
        become_pkexec_child(false);
        auto user = desktop::desktop_user_from_process_environment();
        if (!user) return user.error().message();
        auto session = desktop::DesktopSession::open(std::move(*user));
        if (!session.bus_error().empty()) return "bridge: " + session.bus_error();
        uid_t r, e, s;
        gid_t rg, eg, sg;
        ::getresuid(&r, &e, &s);
        ::getresgid(&rg, &eg, &sg);
        if (r != 0 || e != 0 || s != 0 || rg != 0 || eg != 0 || sg != 0) return "not root again after the bridge";

        if (auto stored = Keychain::store("wg_private_key", "stored-by-root"); !stored) return stored.error().message();
        auto loaded = Keychain::load("wg_private_key");
        if (!loaded) return loaded.error().message();
        return loaded->value_or("absent");
    });
    EXPECT_EQ(outcome, "stored-by-root");

    // It is the user's own keyring that holds it.
    EXPECT_EQ(sandbox_.run_in_session({"secret-tool", "lookup", "service", "pellora", "account", "wg_private_key"}),
              std::optional<std::string>("stored-by-root"));
}

// A runtime directory that is not the desktop user's own is never used, and GIO is left no address to
// fall back to as root.
TEST_F(CrossUserKeyringTest, ARuntimeDirectoryOfAnotherAccountIsNeverUsed) {
    const std::string foreign = sandbox_.runtime_dir() + "-foreign";
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 1, static_cast<gid_t>(-1)), 0);
    const std::string outcome = testing_support::in_child([&]() -> std::string {
        become_pkexec_child(false);
        ::setenv("XDG_RUNTIME_DIR", foreign.c_str(), 1);
        ::setenv("DISPLAY", ":0", 1);  // would let GIO autolaunch a bus of root's own
        auto user = desktop::desktop_user_from_process_environment();
        if (!user) return user.error().message();
        auto session = desktop::DesktopSession::open(std::move(*user));
        auto loaded = Keychain::load("wg_private_key");
        return session.bus_error() + " | " + (loaded ? "loaded" : loaded.error().message());
    });
    EXPECT_EQ(outcome, "The runtime directory " + foreign +
                           " is not the desktop user's own | Keychain error: Failed to load 'wg_private_key' from "
                           "keychain: Unknown or unsupported transport \u201cpellora-no-bus\u201d for address "
                           "\u201cpellora-no-bus:\u201d");
    ::rmdir(foreign.c_str());
}

// Every connection on the bus and the uid it belongs to, as the bus itself reports them.
std::string connections_and_uids(const testing_support::SecretServiceSandbox& sandbox) {
    const auto names = sandbox.run_in_session({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                               "/", "org.freedesktop.DBus.ListNames"});
    if (!names) return "cannot list the bus's connections";
    std::string uids;
    for (std::size_t at = names->find("\":"); at != std::string::npos; at = names->find("\":", at + 1)) {
        const std::string name = names->substr(at + 1, names->find('"', at + 1) - at - 1);
        const auto uid = sandbox.run_in_session({"dbus-send", "--session", "--print-reply",
                                                 "--dest=org.freedesktop.DBus", "/",
                                                 "org.freedesktop.DBus.GetConnectionUnixUser", "string:" + name});
        if (uid) uids += uid->substr(uid->rfind(' ') + 1, uid->find_last_not_of("\n") - uid->rfind(' '));
        uids += " ";
    }
    return uids;
}

// The bus is not there when the core starts, comes later, and restarts while the core runs: the
// keyring works each time it is there, and no connection on the user's bus is ever root's.
TEST(CrossUserKeyringRelayTest, ABusThatComesLaterOrRestartsIsReachedAgainAsTheUser) {
    testing_support::SecretServiceSandbox sandbox{
        testing_support::SandboxOptions{.owner = 65534, .owner_group = 65534, .start_session = false}};
    ASSERT_EQ(sandbox.failure(), "");
    const std::string outcome = testing_support::in_child([&]() -> std::string {
        ::setenv("PKEXEC_UID", "65534", 1);
        ::setenv("XDG_RUNTIME_DIR", sandbox.runtime_dir().c_str(), 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        auto user = desktop::desktop_user_from_process_environment();
        if (!user) return user.error().message();
        auto session = desktop::DesktopSession::open(std::move(*user));
        std::string steps = session.bus_error().empty() ? "bus at start" : "no bus at start";
        steps += Keychain::store("wg_private_key", "before") ? ", stored" : ", nothing stored";

        auto& running = const_cast<testing_support::SecretServiceSandbox&>(sandbox);
        running.start_session();
        if (!running.failure().empty()) return running.failure();
        if (auto stored = Keychain::store("wg_private_key", "after-start"); !stored) return stored.error().message();
        steps += "; came: " + connections_and_uids(sandbox);

        running.stop_session();
        running.start_session();
        if (!running.failure().empty()) return running.failure();
        auto loaded = Keychain::load("wg_private_key");
        if (!loaded) return steps + "; after the restart: " + loaded.error().message();
        steps += "; restarted: " + loaded->value_or("absent") + " " + connections_and_uids(sandbox);
        running.stop_session();
        return steps;
    });
    EXPECT_EQ(outcome.find(" 0 "), std::string::npos) << outcome;
    EXPECT_TRUE(outcome.starts_with("no bus at start, nothing stored; came: ")) << outcome;
    EXPECT_NE(outcome.find("; restarted: after-start "), std::string::npos) << outcome;
}

}  // namespace
}  // namespace pellora
