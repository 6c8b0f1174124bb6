// Debian's Chromium through the proxy, with the root installed the way a user installs it: the
// system store inside a private mount namespace, the NSS database in a temporary home.
#include "browser_stage.hpp"
#include "private_namespaces.hpp"

#include <gtest/gtest.h>

namespace pellora::adblock::proxy::testing {
namespace {

using testing_support::in_private_namespaces;

TEST(Chromium, LoadsAnInterceptedPageWithTheRootInstalled) {
    DesktopHome browser;
    EXPECT_TRUE(in_private_namespaces([&]() -> std::string {
        if (auto failed = prepare_sandbox(); !failed.empty()) return failed;
        Stage stage;
        if (auto failed = stage.start(); !failed.empty()) return failed;
        auto installed = stage.manager.install_root_ca(browser.user());
        if (!installed) return "install: " + installed.error().full();
        const std::string dom = browser.chromium_dom(stage.proxy_port(), stage.page_url());
        if (dom.find("<title>Origin</title>") == std::string::npos) return "page did not load: " + dom;
        if (dom.find("pellora-cosmetic") == std::string::npos) return "no hiding rules in the page: " + dom;
        if (dom.find("pellora-webrtc-shield") == std::string::npos) return "no shield in the page";
        return stage.origin.hits("/page") == 1 ? "" : "origin hits: " + std::to_string(stage.origin.hits("/page"));
    }));
}

TEST(Chromium, WithoutTheRootPagesAreSplicedAndBlockedHostsRefused) {
    DesktopHome browser;
    EXPECT_TRUE(in_private_namespaces([&]() -> std::string {
        if (auto failed = prepare_sandbox(); !failed.empty()) return failed;
        Stage stage;
        if (auto failed = stage.start(); !failed.empty()) return failed;
        // The browser trusts the origin itself, as it trusts public sites; our root is nowhere.
        const auto origin_ca = stage.data.path() / "origin-ca.pem";
        const std::string db = "sql:" + browser.home.string() + "/.pki/nssdb";
        std::filesystem::create_directories(browser.home / ".pki" / "nssdb");
        for (std::vector<std::string> arguments :
             {std::vector<std::string>{"-d", db, "-N", "--empty-password"},
              std::vector<std::string>{"-d", db, "-A", "-n", "origin", "-t", "C,,", "-i", origin_ca.string()}}) {
            auto done = runtime::run_program_blocking({.program = "certutil", .arguments = arguments});
            if (!done || !done->succeeded()) return "certutil failed";
        }
        if (stage.manager.root_installed()) return "root counted as installed";
        const std::string dom = browser.chromium_dom(stage.proxy_port(), stage.page_url());
        if (dom.find("<title>Origin</title>") == std::string::npos) return "spliced page did not load: " + dom;
        if (dom.find("pellora") != std::string::npos) return "a spliced page was rewritten";
        const int before = stage.origin.connections();
        const std::string refused =
            browser.chromium_dom(stage.proxy_port(), "https://" + std::string(testing_support::kLanAddress) + ":" +
                                                         std::to_string(stage.origin.port()) + "/page");
        if (refused.find("<title>Origin</title>") != std::string::npos) return "blocked host loaded";
        if (stage.origin.connections() != before) return "a blocked host's tunnel reached the origin";
        return stage.proxy->leaf_cache_counters().issued == 0 ? "" : "a leaf was issued without the root";
    }));
}

}  // namespace
}  // namespace pellora::adblock::proxy::testing
