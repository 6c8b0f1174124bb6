#pragma once

#include "adblock/cert/cert_manager.hpp"
#include "adblock/proxy/adblock_proxy.hpp"
#include "cert_test_support.hpp"
#include "private_namespaces.hpp"
#include "runtime/descriptor_limit.hpp"
#include "runtime_test_support.hpp"
#include "test_origin.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace pellora::adblock::proxy::testing {

using cert::testing::read_file;
using cert::testing::TempDir;
using cert::testing::write_file;

inline constexpr const char* kRules =
    "/ads/banner\n"
    "||blocked.test^\n"
    "origin.test##.ad\n";

// The whole test process runs in private network and mount namespaces: the origin on a LAN address
// of a dummy interface, names in a private /etc/hosts, so the proxy's refusal of this machine's own
// addresses is the production rule. `set_hosts` rewrites the names (the proxy resolves per connection).
class PrivateLan : public ::testing::Environment {
public:
    static const std::filesystem::path& hosts_file() {
        static const std::filesystem::path file = [] {
            char pattern[] = "/tmp/pellora-proxy-hosts-XXXXXX";
            const int fd = ::mkstemp(pattern);
            ::close(fd);
            return std::filesystem::path(pattern);
        }();
        return file;
    }
    static void set_hosts(const std::string& extra) {
        write_file(hosts_file(), "127.0.0.1 localhost\n::1 localhost\n" + std::string(testing_support::kLanAddress) +
                                     " " + kOriginName + "\n" + extra);
    }
    void SetUp() override {
        set_hosts("");
        // 10,000 idle connections and the proxy's side of them share this process.
        runtime::raise_descriptor_limit();
        // Without the namespaces nothing here would be the real rule: the whole run fails.
        if (const auto failed = testing_support::enter_private_lan(hosts_file().string()); !failed.empty()) {
            std::fprintf(stderr, "cannot run: %s\n", failed.c_str());
            std::_Exit(1);
        }
    }
    void TearDown() override { std::filesystem::remove(hosts_file()); }
};

// Our proxy on an ephemeral loopback port, in front of a counting HTTPS origin.
class ProxyFixture : public ::testing::Test {
protected:
    void SetUp() override {
        manager_.emplace(cert::CertManager::load_or_generate(data_.path()).value());
        lists_ = data_.path() / "lists";
        std::filesystem::create_directories(lists_);
        write_file(lists_ / "rules.txt", kRules);
        engine_ = std::make_shared<engine::AdblockEngine>(lists_);
        ASSERT_TRUE(runtime_.block_on(engine_->load_from_disk()));
        stats_ = std::make_shared<stats::AdblockStats>();
        origin_ca_ = data_.path() / "origin-ca.pem";
        write_file(origin_ca_, certificates_.ca_pem);
        auto bound = AdblockProxy::bind(runtime_.executor(), config());
        ASSERT_TRUE(bound) << bound.error().message();
        proxy_ = *bound;
        runtime_.spawn_detached(proxy_->serve(), "proxy");
    }
    void TearDown() override {
        if (proxy_) proxy_->stop();
    }

    ProxyConfig config() {
        ProxyConfig config;
        config.ca_cert_path = manager_->ca_cert_path();
        config.ca_key_path = manager_->ca_key_path();
        config.addr = {asio::ip::make_address("127.0.0.1"), 0};
        config.engine = engine_;
        config.stats = stats_;
        config.root_installed = [flag = root_installed_] { return flag->load(); };
        config.upstream_ca_file = origin_ca_;
        return config;
    }

    void reload_rules(const std::string& rules) {
        write_file(lists_ / "rules.txt", rules);
        ASSERT_TRUE(runtime_.block_on(engine_->load_from_disk()));
    }

    std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(proxy_->local_endpoint().port()); }
    std::string origin_url(const std::string& path) const {
        return "https://" + std::string(kOriginName) + ":" + std::to_string(origin_.port()) + path;
    }

    struct Fetched {
        int exit_code = -1;
        std::string head;
        std::string body;
        std::string error;
    };

    // curl through the proxy with nothing of our environment (no proxy variables), trusting `ca`.
    Fetched curl(const std::vector<std::string>& extra, const std::string& url, const std::string& ca = {}) {
        const auto body_file = data_.path() / ("body" + std::to_string(++fetches_));
        std::vector<std::string> arguments = {"-sS", "--max-time", "20", "--noproxy", "", "--proxy", proxy_url(),
                                              "--cacert", ca.empty() ? manager_->ca_cert_path().string() : ca,
                                              "-D", "-", "-o", body_file.string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.push_back(url);
        runtime::ProgramSpec spec{.program = "curl", .arguments = arguments};
        spec.clear_environment = true;
        spec.environment = {{"PATH", "/usr/bin:/bin"}};
        spec.timeout = std::chrono::seconds(30);
        auto result = runtime::run_program_blocking(std::move(spec));
        Fetched fetched;
        if (!result) return fetched;
        fetched.exit_code = result->exit_code.value_or(-1);
        fetched.head = result->standard_output;
        fetched.body = read_file(body_file);
        fetched.error = result->standard_error;
        return fetched;
    }

    static std::string header(const std::string& head, const std::string& name) {
        // The last response's header (curl prints the CONNECT answer first).
        std::string lower_head = head;
        for (char& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = lower_head.rfind("\r\n" + name + ": ");
        if (at == std::string::npos) return {};
        const auto start = at + name.size() + 4;
        return head.substr(start, head.find("\r\n", start) - start);
    }
    static int status(const std::string& head) {
        const auto at = head.rfind("HTTP/1.1 ");
        return at == std::string::npos ? 0 : std::stoi(head.substr(at + 9, 3));
    }

    TempDir data_;
    std::optional<cert::CertManager> manager_;
    std::filesystem::path lists_;
    std::filesystem::path origin_ca_;
    runtime::Runtime runtime_;
    std::shared_ptr<engine::AdblockEngine> engine_;
    std::shared_ptr<stats::AdblockStats> stats_;
    std::shared_ptr<std::atomic<bool>> root_installed_ = std::make_shared<std::atomic<bool>>(true);
    OriginCertificates certificates_;
    TestOrigin origin_{certificates_};
    std::shared_ptr<AdblockProxy> proxy_;
    int fetches_ = 0;
};

}  // namespace pellora::adblock::proxy::testing
