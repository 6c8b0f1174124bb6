#pragma once

// Debian's Chromium and Firefox ESR through the proxy, with the root installed the way a user
// installs it: the system store inside a private mount namespace, the browsers' certificate
// databases in a temporary home of the user nobody.
#include "adblock/cert/cert_manager.hpp"
#include "adblock/proxy/adblock_proxy.hpp"
#include "cert_test_support.hpp"
#include "test_origin.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace pellora::adblock::proxy::testing {

using cert::testing::TempDir;
using cert::testing::write_file;

inline constexpr uid_t kNobody = 65534;

struct DesktopHome {
    TempDir home_parent;
    TempDir chromium_profile;
    std::filesystem::path home = home_parent.path() / "home";
    std::filesystem::path firefox_profile = home / ".mozilla" / "firefox" / "test.default-esr";

    DesktopHome() {
        ::chmod(home_parent.path().c_str(), 0755);
        std::filesystem::create_directory(home);
        (void)!::chown(home.c_str(), kNobody, kNobody);
    }

    desktop::DesktopUser user() const {
        desktop::DesktopUser user;
        user.uid = user.gid = kNobody;
        user.groups = {kNobody};
        user.name = "nobody";
        user.home = home.string();
        user.runtime_dir = "/nonexistent";
        user.bus_address = "unix:path=/nonexistent/bus";
        return user;
    }

    // The page as Chromium rendered it, or "" when it never loaded.
    std::string chromium_dom(unsigned short proxy_port, const std::string& url) const {
        std::vector<std::string> arguments = {
            "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--user-data-dir=" + chromium_profile.path().string(),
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

    // A Firefox profile of the user's, used once (so that it has its certificate database) before
    // the root is installed. Its proxy is ours, loopback included; the system store is not
    // consulted, so only the profile's own database can make our root trusted.
    std::string make_firefox_profile(unsigned short proxy_port) const {
        std::filesystem::create_directories(firefox_profile);
        const std::string port = std::to_string(proxy_port);
        write_file(firefox_profile / "user.js",
                   "user_pref(\"network.proxy.type\", 1);\n"
                   "user_pref(\"network.proxy.http\", \"127.0.0.1\");\n"
                   "user_pref(\"network.proxy.http_port\", " + port + ");\n"
                   "user_pref(\"network.proxy.ssl\", \"127.0.0.1\");\n"
                   "user_pref(\"network.proxy.ssl_port\", " + port + ");\n"
                   "user_pref(\"network.proxy.no_proxies_on\", \"\");\n"
                   "user_pref(\"network.http.http3.enable\", false);\n"
                   "user_pref(\"security.enterprise_roots.enabled\", false);\n"
                   "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                   "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                   "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
                   "user_pref(\"app.update.auto\", false);\n");
        for (auto dir = firefox_profile; dir != home; dir = dir.parent_path()) (void)!::chown(dir.c_str(), kNobody, kNobody);
        (void)!::chown((firefox_profile / "user.js").c_str(), kNobody, kNobody);
        if (!firefox_load("about:blank")) return "first Firefox run failed";
        return std::filesystem::exists(firefox_profile / "cert9.db") ? "" : "Firefox made no cert9.db";
    }

    // Firefox loads `url` and leaves once it has loaded: what the page did, it reports to the origin.
    // A page that never loads (a certificate error) keeps it waiting until `timeout`.
    bool firefox_load(const std::string& url, std::chrono::seconds timeout = std::chrono::seconds(90)) const {
        runtime::ProgramSpec spec{.program = "firefox-esr",
                                  .arguments = {"--headless", "--no-remote", "--profile", firefox_profile.string(),
                                                "--screenshot", (firefox_profile / "shot.png").string(), url}};
        spec.timeout = timeout;
        spec.new_session = true;  // a timeout ends its content processes too
        spec.clear_environment = true;
        spec.environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}, {"MOZ_HEADLESS", "1"}};
        spec.credentials = runtime::Credentials{kNobody, kNobody, {kNobody}};
        spec.working_directory = home.string();
        auto result = runtime::run_program_blocking(std::move(spec));
        return result && result->succeeded();
    }
};

// The origin's name on the namespace's LAN address: a hosts file on a tmpfs of the namespace's own
// (gone with it), bind-mounted over /etc/hosts.
inline std::string bind_origin_name() {
    if (::mount("tmpfs", "/mnt", "tmpfs", 0, "mode=0755") != 0) return "mount tmpfs on /mnt";
    const std::filesystem::path hosts = "/mnt/hosts";
    write_file(hosts, "127.0.0.1 localhost\n" + std::string(testing_support::kLanAddress) + " " + kOriginName + "\n");
    ::chmod(hosts.c_str(), 0644);
    return ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0 ? "" : "bind-mounting /etc/hosts failed";
}

inline std::string prepare_sandbox() {
    for (const char* dir : {"/usr/local/share/ca-certificates", "/etc/ssl/certs"}) {
        if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) return std::string("mount tmpfs on ") + dir;
    }
    if (auto failed = testing_support::add_lan_interface(); !failed.empty()) return failed;
    return bind_origin_name();
}

// Everything inside the child: the proxy and the browsers on the namespace's own loopback, the origin
// on its LAN address (the proxy never connects to this machine's loopback).
struct Stage {
    TempDir data;
    cert::CertManager manager = cert::CertManager::load_or_generate(data.path()).value();
    OriginCertificates certificates;
    TestOrigin origin{certificates};
    runtime::Runtime runtime;
    std::shared_ptr<AdblockProxy> proxy;

    std::string start(const std::string& rules = std::string(kOriginName) + "##.ad\n||" +
                                               testing_support::kLanAddress + "^\n") {
        const auto lists = data.path() / "lists";
        std::filesystem::create_directories(lists);
        write_file(lists / "rules.txt", rules);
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
        config.desktop_uid = kNobody;  // Firefox runs as the desktop user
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
    std::string url(const std::string& path) const {
        return "https://" + std::string(kOriginName) + ":" + std::to_string(origin.port()) + path;
    }
    std::string page_url() const { return url("/page"); }
};

}  // namespace pellora::adblock::proxy::testing
