#include "adblock/cert/cert_manager.hpp"
#include "desktop/desktop_user_runner.hpp"
#include "logging/log.hpp"
#include "cert_test_support.hpp"
#include "private_namespaces.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace pellora::adblock::cert {
namespace {

using testing::read_file;
using testing::run;
using testing::TempDir;
using testing::write_file;
using testing_support::in_private_namespaces;

// The system store as this child sees it: empty tmpfs over both places update-ca-certificates
// writes, so the host's store is never touched.
std::string sandbox_trust_store() {
    for (const char* dir : {"/usr/local/share/ca-certificates", "/etc/ssl/certs"}) {
        if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) return std::string("mount tmpfs on ") + dir;
    }
    return {};
}

desktop::DesktopUser nobody_with_home(const std::filesystem::path& home) {
    desktop::DesktopUser user;
    user.uid = 65534;
    user.gid = 65534;
    user.groups = {65534};
    user.name = "nobody";
    user.home = home.string();
    user.runtime_dir = "/nonexistent";
    user.bus_address = "unix:path=/nonexistent/bus";
    return user;
}

struct Sandbox {
    TempDir data;
    TempDir home_parent;
    std::filesystem::path home;
    CertManager manager;

    static CertManager make(const TempDir& data) { return CertManager::load_or_generate(data.path()).value(); }
    Sandbox() : home(home_parent.path() / "home"), manager(make(data)) {
        ::chmod(home_parent.path().c_str(), 0755);
        std::filesystem::create_directory(home);
        (void)!::chown(home.c_str(), 65534, 65534);
    }
};

TEST(InstallRootCa, AddsTheRootToTheSystemStoreAndTheDesktopUsersNssDatabase) {
    Sandbox sandbox;
    EXPECT_TRUE(in_private_namespaces([&]() -> std::string {
        if (auto failed = sandbox_trust_store(); !failed.empty()) return failed;
        if (sandbox.manager.root_installed()) return "installed before install";
        auto user = nobody_with_home(sandbox.home);
        auto installed = sandbox.manager.install_root_ca(user);
        if (!installed) return "install failed: " + installed.error().full();
        if (*installed != "Root CA installed to Linux system trust store.") return "answer: " + *installed;
        if (!sandbox.manager.root_installed()) return "not reported installed";
        const std::string pem = read_file(sandbox.manager.ca_cert_path());
        const std::string body = pem.substr(28, 64);  // past the BEGIN line
        if (read_file("/etc/ssl/certs/ca-certificates.crt").find(body) == std::string::npos)
            return "bundle lacks the root";

        const std::string db = "sql:" + sandbox.home.string() + "/.pki/nssdb";
        auto listed = run("certutil", {"-d", db, "-L"});
        if (listed.standard_output.find("Pellora Adblock Root CA") == std::string::npos)
            return "NSS database lacks the root: " + listed.standard_output + listed.standard_error;
        struct stat info {};
        ::stat((sandbox.home / ".pki" / "nssdb" / "cert9.db").c_str(), &info);
        if (info.st_uid != 65534) return "NSS database not created as the user";

        // A regenerated root is not installed until installed again, and then replaces the old one.
        std::filesystem::remove(sandbox.manager.ca_key_path());
        auto renewed = CertManager::load_or_generate(sandbox.data.path());
        if (!renewed || renewed->root_installed()) return "a new root counted as installed";
        if (!renewed->install_root_ca(user) || !renewed->root_installed()) return "reinstall failed";
        listed = run("certutil", {"-d", db, "-L"});
        const auto first = listed.standard_output.find("Pellora Adblock Root CA");
        if (listed.standard_output.find("Pellora Adblock Root CA", first + 1) != std::string::npos)
            return "the old root stayed in the NSS database";
        return {};
    }));
}

// Profiles of Debian's Firefox, the snap and the Flatpak, made by the user before the install; a
// profile whose database the user cannot write costs only itself, with a warning.
TEST(InstallRootCa, AddsTheRootToEveryExistingFirefoxProfile) {
    Sandbox sandbox;
    EXPECT_TRUE(in_private_namespaces([&]() -> std::string {
        if (auto failed = sandbox_trust_store(); !failed.empty()) return failed;
        const auto user = nobody_with_home(sandbox.home);
        const std::vector<std::string> profiles = {
            ".mozilla/firefox/a1b2.default-esr", ".mozilla/firefox/c3d4.work",
            "snap/firefox/common/.mozilla/firefox/e5f6.default", ".var/app/org.mozilla.firefox/.mozilla/firefox/g7.x"};
        for (const std::string& profile : profiles) {
            const std::string dir = sandbox.home.string() + "/" + profile;
            auto made = desktop::run_as_desktop_user(user, "mkdir", {"-p", dir});
            auto created = desktop::run_as_desktop_user(user, "certutil", {"-d", "sql:" + dir, "-N", "--empty-password"});
            if (!made || !made->succeeded() || !created || !created->succeeded()) return "profile setup " + profile;
        }
        const std::filesystem::path locked = sandbox.home / ".mozilla/firefox/locked";
        std::filesystem::create_directories(locked);
        if (!run("certutil", {"-d", "sql:" + locked.string(), "-N", "--empty-password"}).standard_error.empty())
            return "locked profile setup";
        const std::filesystem::path never_started = sandbox.home / ".mozilla/firefox/never-started";
        std::filesystem::create_directories(never_started);

        logging::CaptureSink sink;
        auto installed = sandbox.manager.install_root_ca(user);
        if (!installed) return "install failed: " + installed.error().full();
        for (const std::string& profile : profiles) {
            auto listed = run("certutil", {"-d", "sql:" + sandbox.home.string() + "/" + profile, "-L"});
            if (listed.standard_output.find("Pellora Adblock Root CA") == std::string::npos)
                return "profile lacks the root: " + profile;
        }
        const auto failed = sink.with_message("Failed to add Root CA to a Firefox profile");
        if (failed.size() != 1 || failed[0].field("profile") != locked.string())
            return "warnings: " + std::to_string(failed.size());
        if (sink.with_message("Root CA added to a Firefox profile").size() != profiles.size()) return "info lines";
        return std::filesystem::exists(never_started / "cert9.db") ? "a database was made where none was" : "";
    }));
}

TEST(InstallRootCa, ReportsEachFailureWithItsOwnText) {
    struct Case {
        const char* name;
        std::function<std::string(const std::filesystem::path& stubs)> arrange;
        const char* message;
    };
    const Case cases[] = {
        {"program missing",
         [](auto& stubs) {
             ::setenv("PATH", stubs.c_str(), 1);
             return std::string();
         },
         "Failed to run update-ca-certificates"},
        {"program fails",
         [](auto& stubs) {
             write_file(stubs / "update-ca-certificates", "#!/bin/sh\necho 'no space left' >&2\nexit 3\n");
             ::chmod((stubs / "update-ca-certificates").c_str(), 0755);
             ::setenv("PATH", (stubs.string() + ":/usr/bin:/bin").c_str(), 1);
             return std::string();
         },
         "update-ca-certificates failed: no space left\n"},
        {"store directory missing",
         [](auto&) {
             return ::mount("tmpfs", "/usr/local/share", "tmpfs", 0, "mode=0755") == 0 ? std::string()
                                                                                          : "mount /usr/local/share";
         },
         "Failed to copy Root CA to ca-certificates directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        TempDir stubs;
        EXPECT_TRUE(in_private_namespaces([&]() -> std::string {
            if (auto failed = sandbox_trust_store(); !failed.empty()) return failed;
            if (auto failed = c.arrange(stubs.path()); !failed.empty()) return failed;
            auto installed = sandbox.manager.install_root_ca(std::nullopt);
            if (installed) return "succeeded";
            return installed.error().display() == c.message ? "" : "message: " + installed.error().display();
        }));
    }
}

TEST(InstallRootCa, AnNssFailureLeavesTheSystemStoreResult) {
    Sandbox sandbox;
    EXPECT_TRUE(in_private_namespaces([&]() -> std::string {
        if (auto failed = sandbox_trust_store(); !failed.empty()) return failed;
        auto installed = sandbox.manager.install_root_ca(nobody_with_home("/nonexistent"));
        if (!installed) return "failed: " + installed.error().full();
        return sandbox.manager.root_installed() ? "" : "not installed";
    }));
}

}  // namespace
}  // namespace pellora::adblock::cert
