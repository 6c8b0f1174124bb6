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

// Root never ends up on a bus of its own choosing: neither GIO's own fallbacks after a failed bridge
// nor a runtime directory that is not the desktop user's.
TEST_F(CrossUserKeyringTest, BridgeThatCannotReachTheUsersBusReportsItAndNeverFallsBackToRoot) {
    const std::string empty = sandbox_.runtime_dir() + "-empty";
    const std::string foreign = sandbox_.runtime_dir() + "-foreign";
    for (const auto& [directory, owner] : {std::pair{empty, uid_t{65534}}, std::pair{foreign, uid_t{1}}}) {
        ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0) << directory;
        ASSERT_EQ(::chown(directory.c_str(), owner, static_cast<gid_t>(-1)), 0) << directory;
    }
    const std::string never_on_a_bus = "Keychain error: Failed to load 'wg_private_key' from keychain: Unknown or "
                                       "unsupported transport \u201cpellora-no-bus\u201d for address "
                                       "\u201cpellora-no-bus:\u201d";
    struct Case {
        const char* name;
        std::string runtime_dir;
        std::string bus_error;
    };
    const Case cases[] = {
        {"the user's directory without a bus", empty, "Could not connect: No such file or directory"},
        {"another account's directory", foreign, "The runtime directory " + foreign + " is not the desktop user's own"},
    };
    for (const auto& c : cases) {
        const std::string outcome = testing_support::in_child([&]() -> std::string {
            become_pkexec_child(false);
            ::setenv("XDG_RUNTIME_DIR", c.runtime_dir.c_str(), 1);
            ::setenv("DISPLAY", ":0", 1);  // would let GIO autolaunch a bus of root's own
            auto user = desktop::desktop_user_from_process_environment();
            if (!user) return user.error().message();
            auto session = desktop::DesktopSession::open(std::move(*user));
            if (::getuid() != 0 || ::geteuid() != 0 || ::getgid() != 0 || ::getegid() != 0) return "not root again";
            auto loaded = Keychain::load("wg_private_key");
            return session.bus_error() + " | " + (loaded ? "loaded" : loaded.error().message());
        });
        EXPECT_EQ(outcome, c.bus_error + " | " + never_on_a_bus) << c.name;
    }
    ::rmdir(empty.c_str());
    ::rmdir(foreign.c_str());
}

}  // namespace
}  // namespace pellora
