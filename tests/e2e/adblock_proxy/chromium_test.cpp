// Debian's Chromium through the proxy, with the root installed the way a user installs it: the
// system store inside a private mount namespace, the NSS database in a temporary home.
#include "adblock/cert/cert_manager.hpp"
#include "adblock/proxy/adblock_proxy.hpp"
#include "cert_test_support.hpp"
#include "private_namespaces.hpp"
#include "test_origin.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellora::adblock::proxy::testing {
namespace {

using cert::testing::TempDir;
using cert::testing::write_file;
using testing_support::in_private_namespaces;

struct Browser {
    TempDir home_parent;
    TempDir profile;
    std::filesystem::path home = home_parent.path() / "home";

    Browser() {
        ::chmod(home_parent.path().c_str(), 0755);
        std::filesystem::create_directory(home);
        (void)!::chown(home.c_str(), 65534, 65534);
    }

    desktop::DesktopUser user() const {
        desktop::DesktopUser user;
        user.uid = user.gid = 65534;
        user.groups = {65534};
        user.name = "nobody";
        user.home = home.string();
        user.runtime_dir = "/nonexistent";
        user.bus_address = "unix:path=/nonexistent/bus";
        return user;
    }

    // The page as Chromium rendered it, or "" when it never loaded.
    std::string dump_dom(unsigned short proxy_port, const std::string& url) const {
        std::vector<std::string> arguments = {
            "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile.path().string(),
            "--proxy-server=http://127.0.0.1:" + std::to_string(proxy_port), "--proxy-bypass-list=<-loopback>",
            "--dump-dom", url};
        if (::geteuid() == 0) arguments.insert(arguments.begin(), "--no-sandbox");
        runtime::ProgramSpec spec{.program = "chromium", .arguments = arguments};
        spec.timeout = std::chrono::seconds(60);
        spec.clear_environment = true;
        spec.environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}};
        auto result = runtime::run_program_blocking(std::move(spec));
        return result ? result->standard_output : std::string();
    }
};

std::string prepare_sandbox() {
    for (const char* dir : {"/usr/local/share/ca-certificates", "/etc/ssl/certs"}) {
        if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) return std::string("mount tmpfs on ") + dir;
    }
    return testing_support::add_lan_interface();
}

// Everything inside the child: the proxy on the namespace's own loopback, the origin on its LAN address.
struct Stage {
    TempDir data;
    cert::CertManager manager = cert::CertManager::load_or_generate(data.path()).value();
    OriginCertificates certificates;
    TestOrigin origin{certificates};
    runtime::Runtime runtime;
    std::shared_ptr<AdblockProxy> proxy;

    std::string start() {
        const auto lists = data.path() / "lists";
        std::filesystem::create_directories(lists);
        write_file(lists / "rules.txt", "origin.test##.ad\n||10.77.0.1^\n");
        auto engine = std::make_shared<engine::AdblockEngine>(lists);
        if (!runtime.block_on(engine->load_from_disk())) return "engine load failed";
        write_file(data.path() / "origin-ca.pem", certificates.ca_pem);
        ProxyConfig config;
        config.ca_cert_path = manager.ca_cert_path();
        config.ca_key_path = manager.ca_key_path();
        config.addr = {asio::ip::make_address("127.0.0.1"), 0};
        config.engine = engine;
        config.stats = std::make_shared<stats::AdblockStats>();
        config.root_installed = [this] { return manager.root_installed(); };
        config.upstream_ca_file = data.path() / "origin-ca.pem";
        auto bound = AdblockProxy::bind(runtime.executor(), config);
        if (!bound) return "bind: " + bound.error().message();
        proxy = *bound;
        runtime.spawn_detached(proxy->serve(), "proxy");
        return {};
    }
    ~Stage() {
        if (proxy) proxy->stop();
    }
    unsigned short proxy_port() const { return proxy->local_endpoint().port(); }
    std::string page_url() const {
        return "https://" + std::string(kOriginName) + ":" + std::to_string(origin.port()) + "/page";
    }
};

TEST(Chromium, LoadsAnInterceptedPageWithTheRootInstalled) {
    Browser browser;
    EXPECT_TRUE(in_private_namespaces([&]() -> std::string {
        if (auto failed = prepare_sandbox(); !failed.empty()) return failed;
        Stage stage;
        if (auto failed = stage.start(); !failed.empty()) return failed;
        auto installed = stage.manager.install_root_ca(browser.user());
        if (!installed) return "install: " + installed.error().full();
        const std::string dom = browser.dump_dom(stage.proxy_port(), stage.page_url());
        if (dom.find("<title>Origin</title>") == std::string::npos) return "page did not load: " + dom;
        if (dom.find("pellora-cosmetic") == std::string::npos) return "no hiding rules in the page: " + dom;
        if (dom.find("pellora-webrtc-shield") == std::string::npos) return "no shield in the page";
        return stage.origin.hits("/page") == 1 ? "" : "origin hits: " + std::to_string(stage.origin.hits("/page"));
    }));
}

TEST(Chromium, WithoutTheRootPagesAreSplicedAndBlockedHostsRefused) {
    Browser browser;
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
        const std::string dom = browser.dump_dom(stage.proxy_port(), stage.page_url());
        if (dom.find("<title>Origin</title>") == std::string::npos) return "spliced page did not load: " + dom;
        if (dom.find("pellora") != std::string::npos) return "a spliced page was rewritten";
        const int before = stage.origin.connections();
        const std::string refused =
            browser.dump_dom(stage.proxy_port(), "https://" + std::string(testing_support::kLanAddress) + ":" +
                                                        std::to_string(stage.origin.port()) + "/page");
        if (refused.find("<title>Origin</title>") != std::string::npos) return "blocked host loaded";
        if (stage.origin.connections() != before) return "a blocked host's tunnel reached the origin";
        return stage.proxy->leaf_cache_counters().issued == 0 ? "" : "a leaf was issued without the root";
    }));
}

}  // namespace
}  // namespace pellora::adblock::proxy::testing
