// The ad-block commands through the dispatch, against fake programs, a fake proxy and no network.
#include "adblock/adblock_service.hpp"
#include "adblock/cert/cert_manager.hpp"
#include "adblock/engine/builtin_rules.hpp"
#include "adblock/proxy/adblock_proxy.hpp"
#include "adblock/whitelist_file.hpp"
#include "commands/command_registry.hpp"
#include "commands/command_table.hpp"
#include "fake_programs.hpp"
#include "logging/log.hpp"
#include "runtime_test_support.hpp"
#include "supabase/secret_store.hpp"
#include "supabase/supabase_client.hpp"
#include "tunnel/tunnel_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <future>
#include <mutex>

namespace pellora::adblock {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::eventually;
using testing::FakePrograms;
using testing::quic_rule_text;

class FakeProxy final : public ProxyHandle {
public:
    explicit FakeProxy(proxy::ProxyConfig config) : config(std::move(config)) {}
    runtime::Task<void> serve() override {
        while (!stopped && !end_by_itself) {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
    }
    void stop() override { stopped = true; }

    proxy::ProxyConfig config;
    std::atomic<bool> stopped{false};
    std::atomic<bool> end_by_itself{false};
};

// The real intercepting proxy, on a port of its own.
class LoopbackProxy final : public ProxyHandle {
public:
    explicit LoopbackProxy(std::shared_ptr<proxy::AdblockProxy> proxy) : proxy(std::move(proxy)) {}
    runtime::Task<void> serve() override { return proxy->serve(); }
    void stop() override { proxy->stop(); }

    std::shared_ptr<proxy::AdblockProxy> proxy;
};

class FakeRoot final : public RootCertificate {
public:
    FakeRoot(std::filesystem::path cert, std::optional<std::string> install_error)
        : cert_(std::move(cert)), install_error_(std::move(install_error)) {}
    std::filesystem::path ca_cert_path() const override { return cert_; }
    Result<std::string> install_root_ca() const override {
        if (install_error_) return AppError::other(*install_error_);
        installed_ = true;
        return std::string("Root CA installed to Linux system trust store.");
    }
    bool root_installed() const override { return installed_; }

private:
    std::filesystem::path cert_;
    std::optional<std::string> install_error_;
    mutable std::atomic<bool> installed_{false};
};

class Offline final : public lists::ListFetcher {
public:
    runtime::Task<Result<lists::FetchResponse>> get(std::string) override {
        co_return AppError::network("Network is unreachable");
    }
};

// Every list answers with the same small valid list, so an update downloads and reloads.
class Publisher final : public lists::ListFetcher {
public:
    runtime::Task<Result<lists::FetchResponse>> get(std::string) override {
        lists::FetchResponse response{.status = 200, .content_type = "text/plain"};
        for (int i = 0; i < 20; ++i) response.body += "||ads" + std::to_string(i) + ".example^\n";
        co_return response;
    }
};

// Counts each list asked for and holds it back until `release` is set.
class HeldPublisher final : public lists::ListFetcher {
public:
    HeldPublisher(runtime::OnceEvent release, std::shared_ptr<std::atomic<int>> asked)
        : release_(std::move(release)), asked_(std::move(asked)) {}
    runtime::Task<Result<lists::FetchResponse>> get(std::string url) override {
        ++*asked_;
        (void)co_await release_.wait_for(std::chrono::seconds(20));
        co_return co_await Publisher().get(std::move(url));
    }

private:
    runtime::OnceEvent release_;
    std::shared_ptr<std::atomic<int>> asked_;
};

struct HeldLists {
    runtime::OnceEvent release;
    std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
};

class MemorySecrets final : public supabase::SecretStore {
public:
    Result<std::optional<std::string>> load(std::string_view account) override {
        auto found = secrets.find(std::string(account));
        if (found == secrets.end()) return std::optional<std::string>{};
        return std::optional<std::string>{found->second};
    }
    Result<void> store(std::string_view account, std::string_view secret) override {
        secrets[std::string(account)] = std::string(secret);
        return {};
    }
    Result<void> remove(std::string_view account) override {
        secrets.erase(std::string(account));
        return {};
    }
    std::map<std::string, std::string> secrets;
};

struct Options {
    std::optional<std::string> bind_error;
    // The backend client, state and tunnel too, so that logout is registered.
    bool with_account = false;
    std::optional<std::string> install_error;
    bool http_client = true;
    // The intercepting proxy on an ephemeral port and lists that download, instead of fakes.
    bool real_proxy = false;
    std::chrono::milliseconds watchdog_period = std::chrono::seconds(30);
    std::chrono::milliseconds update_interval = std::chrono::hours(24);
    // Lists held back by the scheduled update, instead of offline ones; lists on disk first.
    std::optional<HeldLists> held_lists;
};

class AdblockBench {
public:
    explicit AdblockBench(Options options = {}) {
        char pattern[] = "/tmp/pellora-adblock-XXXXXX";
        data_ = std::filesystem::path(::mkdtemp(pattern)) / "pellora";
        AdblockDependencies deps;
        deps.load_root = [install_error = options.install_error](const std::filesystem::path& dir)
            -> Result<std::shared_ptr<RootCertificate>> {
            return std::make_shared<FakeRoot>(dir / "adblock" / "rootCA.pem", install_error);
        };
        if (options.real_proxy) (void)cert::CertManager::load_or_generate(data_).value();
        deps.bind_proxy = [this, bind_error = options.bind_error, real = options.real_proxy](
                              const runtime::Executor& executor, proxy::ProxyConfig config)
            -> Result<std::shared_ptr<ProxyHandle>> {
            if (bind_error) return AppError::other(*bind_error);
            if (real) {
                config.addr.port(0);
                auto bound = proxy::AdblockProxy::bind(executor, std::move(config));
                if (!bound) return bound.error();
                auto proxy = std::make_shared<LoopbackProxy>(std::move(*bound));
                std::lock_guard lock(mutex_);
                real_proxies_.push_back(proxy);
                return proxy;
            }
            auto proxy = std::make_shared<FakeProxy>(std::move(config));
            std::lock_guard lock(mutex_);
            proxies_.push_back(proxy);
            return proxy;
        };
        deps.fetchers = [http = options.http_client, publish = options.real_proxy, held = options.held_lists](
                            std::chrono::seconds) -> Result<std::unique_ptr<lists::ListFetcher>> {
            if (!http) return AppError::other("no client");
            if (held) return std::unique_ptr<lists::ListFetcher>(std::make_unique<HeldPublisher>(held->release, held->asked));
            if (publish) return std::unique_ptr<lists::ListFetcher>(std::make_unique<Publisher>());
            return std::unique_ptr<lists::ListFetcher>(std::make_unique<Offline>());
        };
        deps.system = fake.commands();
        deps.watchdog_period = options.watchdog_period;
        deps.update_interval = options.update_interval;
        auto service = AdblockService::create(runtime.executor(), data_, std::move(deps));
        if (!service) throw std::runtime_error(service.error().message());
        commands::SharedObjects shared;
        shared.adblock = std::make_shared<runtime::AsyncRwLock<AdblockService>>(std::move(*service));
        commands::CommandServices services;
        if (options.with_account) {
            shared.supabase = std::make_shared<supabase::SupabaseClient>(supabase::BackendSettings{"https://127.0.0.1:9"});
            shared.app_state = new_shared_state();
            shared.tunnel = std::make_shared<runtime::AsyncRwLock<tunnel::TunnelManager>>();
            services.secrets = secrets;
        }
        registry = std::make_unique<commands::CommandRegistry>(runtime.executor(), shared, nullptr);
        commands::register_commands(*registry, services);
        fake.clear_calls();
    }
    ~AdblockBench() {
        registry.reset();
        std::filesystem::remove_all(data_.parent_path());
    }

    commands::CommandAnswer call(std::string name, nlohmann::json args = nlohmann::json::object()) {
        return runtime.block_on(registry->call(std::move(name), std::move(args)));
    }
    std::string text(std::string name, nlohmann::json args = nlohmann::json::object()) {
        return call(std::move(name), std::move(args)).text();
    }
    std::vector<std::shared_ptr<FakeProxy>> proxies() {
        std::lock_guard lock(mutex_);
        return proxies_;
    }
    std::shared_ptr<LoopbackProxy> latest_real_proxy() {
        std::lock_guard lock(mutex_);
        return real_proxies_.empty() ? nullptr : real_proxies_.back();
    }
    std::filesystem::path adblock_dir() const { return data_ / "adblock"; }
    std::string file(const std::filesystem::path& relative) const {
        std::ifstream in(adblock_dir() / relative);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    FakePrograms fake;
    std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
    runtime::Runtime runtime{2};
    std::unique_ptr<commands::CommandRegistry> registry;

private:
    std::filesystem::path data_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<FakeProxy>> proxies_;
    std::vector<std::shared_ptr<LoopbackProxy>> real_proxies_;
};

std::vector<std::string> with_rule(std::vector<std::string> calls, const char* operation) {
    calls.push_back(std::string("iptables ") + operation + " " + quic_rule_text());
    calls.push_back(std::string("ip6tables ") + operation + " " + quic_rule_text());
    return calls;
}

const std::vector<std::string> kDesktopOn = {
    "gsettings set org.gnome.system.proxy mode 'manual'",
    "gsettings set org.gnome.system.proxy.http host 127.0.0.1",
    "gsettings set org.gnome.system.proxy.http port 9898",
    "gsettings set org.gnome.system.proxy.https host 127.0.0.1",
    "gsettings set org.gnome.system.proxy.https port 9898",
};
const std::vector<std::string> kDesktopOff = {"gsettings set org.gnome.system.proxy mode 'none'"};

TEST(AdblockCommands, EveryCommandOfTheTableIsRegistered) {
    AdblockBench bench;
    for (const char* name :
         {"enable_adblock", "disable_adblock", "get_adblock_status", "get_adblock_stats", "reset_adblock_stats",
          "install_adblock_ca", "get_adblock_ca_path", "get_adblock_whitelist", "add_adblock_whitelist",
          "remove_adblock_whitelist", "update_adblock_filters", "get_adblock_filter_level", "set_adblock_filter_level",
          "get_adblock_debug_logging", "set_adblock_debug_logging"}) {
        EXPECT_TRUE(bench.registry->contains(name)) << name;
    }
}

// A process without the ad blocker lists the same commands, and each says why it does nothing.
TEST(AdblockCommands, WithoutAServiceTheCommandsAnswerThatTheBlockerIsMissing) {
    runtime::Runtime runtime{1};
    commands::CommandRegistry registry(runtime.executor(), commands::SharedObjects{}, nullptr);
    commands::register_commands(registry, {});
    for (const auto& [name, args] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"enable_adblock", nlohmann::json::object()},
             {"get_adblock_status", nlohmann::json::object()},
             {"add_adblock_whitelist", {{"domain", "example.com"}}},
             {"set_adblock_debug_logging", {{"enabled", true}}},
         }) {
        const auto answer = runtime.block_on(registry.call(name, args));
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_EQ(answer.text(), R"("The ad blocker is not available in this process")") << name;
    }
}

// The window's tests run against the fake bridge; its ad-block names must be the core's.
TEST(AdblockCommands, FakeBridgeKnowsTheSameAdblockCommands) {
    AdblockBench bench;
    std::ifstream fake_bridge(std::string(PELLORA_SOURCE_DIR) + "/frontend/test/fakeBridge.js");
    ASSERT_TRUE(fake_bridge);
    std::set<std::string> fake_names;
    const std::regex entry(R"(^  ([a-z_]*adblock[a-z_]*): \[)");
    for (std::string line; std::getline(fake_bridge, line);) {
        std::smatch match;
        if (std::regex_search(line, match, entry)) fake_names.insert(match[1]);
    }
    std::set<std::string> core_names;
    for (const auto& name : bench.registry->names()) {
        if (name.find("adblock") != std::string::npos) core_names.insert(name);
    }
    EXPECT_EQ(fake_names, core_names);
    EXPECT_EQ(core_names.size(), 15u);
}

TEST(AdblockCommands, StartTwiceStopTwiceOnAnOfflineFirstStart) {
    AdblockBench bench;
    logging::CaptureSink logs;
    const std::string cert = (bench.adblock_dir() / "rootCA.pem").string();
    EXPECT_EQ(bench.text("get_adblock_status"), R"({"enabled":false,"ca_installed":false,"ca_cert_path":")" + cert + "\"}");

    EXPECT_EQ(bench.text("enable_adblock"), "null");
    EXPECT_EQ(bench.fake.calls(), with_rule(kDesktopOn, "-A"));
    EXPECT_EQ(bench.text("enable_adblock"), "null");
    EXPECT_EQ(bench.fake.calls(), with_rule(kDesktopOn, "-A")) << "a second start changes nothing";
    EXPECT_EQ(logs.with_message("Adblock service already running").size(), 1u);
    EXPECT_EQ(bench.text("get_adblock_status"), R"({"enabled":true,"ca_installed":false,"ca_cert_path":")" + cert + "\"}");

    // Offline: every list fails, the embedded list and the DoH rules are on disk and loaded.
    EXPECT_FALSE(bench.file(std::filesystem::path("filter_lists") / lists::kEmbeddedListFile).empty());
    EXPECT_FALSE(bench.file(std::filesystem::path("filter_lists") / engine::kBuiltinDohFile).empty());
    ASSERT_EQ(logs.with_message("Initial filter list download complete").size(), 1u);
    EXPECT_EQ(logs.with_message("Initial filter list download complete")[0].field("count"), "0");
    ASSERT_EQ(logs.with_message("Filter lists loaded into engine").size(), 1u);
    EXPECT_NE(logs.with_message("Filter lists loaded into engine")[0].field("rules"), "0");
    ASSERT_EQ(logs.with_message("Adblock service started").size(), 1u);
    EXPECT_EQ(logs.with_message("Adblock service started")[0].field("proxy"), "127.0.0.1:9898");

    auto proxies = bench.proxies();
    ASSERT_EQ(proxies.size(), 1u);
    EXPECT_EQ(proxies[0]->config.addr, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 9898));
    EXPECT_EQ(proxies[0]->config.ca_cert_path, cert);
    EXPECT_EQ(proxies[0]->config.ca_key_path, bench.adblock_dir() / "rootCA-key.pem");

    bench.fake.clear_calls();
    EXPECT_EQ(bench.text("disable_adblock"), "null");
    EXPECT_EQ(bench.fake.calls(), with_rule(kDesktopOff, "-D"));
    EXPECT_TRUE(proxies[0]->stopped);
    bench.fake.clear_calls();
    EXPECT_EQ(bench.text("disable_adblock"), "null");
    EXPECT_THAT(bench.fake.calls(), IsEmpty());
    EXPECT_EQ(logs.with_message("Stopping adblock service...").size(), 1u);
    EXPECT_EQ(bench.text("get_adblock_status"), R"({"enabled":false,"ca_installed":false,"ca_cert_path":")" + cert + "\"}");

    // Still offline, so nothing was downloaded: a second start tries again and comes up the same.
    bench.fake.clear_calls();
    EXPECT_EQ(bench.text("enable_adblock"), "null");
    EXPECT_EQ(bench.fake.calls(), with_rule(kDesktopOn, "-A"));
    EXPECT_EQ(logs.with_message("No filter lists on disk, starting initial download...").size(), 2u);
}

TEST(AdblockCommands, StartFailuresLeaveTheDesktopAlone) {
    struct Case {
        const char* name;
        Options options;
        std::function<void(const AdblockBench&)> arrange;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"the port is taken", {.bind_error = "MITM proxy error: Address already in use"}, [](const AdblockBench&) {},
         R"("Failed to start adblock: MITM proxy error: Address already in use")"},
        {"the list directory cannot be made", {},
         [](const AdblockBench& b) {
             std::filesystem::create_directories(b.adblock_dir());
             std::ofstream(b.adblock_dir() / "filter_lists") << "not a directory";
         },
         R"("Failed to start adblock: Failed to ensure embedded filter list")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AdblockBench bench(c.options);
        c.arrange(bench);
        EXPECT_EQ(bench.text("enable_adblock"), c.answer);
        EXPECT_THAT(bench.fake.calls(), IsEmpty());
        EXPECT_EQ(bench.call("get_adblock_status").value["enabled"], false);
    }
}

TEST(AdblockCommands, FilterLevels) {
    AdblockBench bench;
    EXPECT_EQ(bench.text("get_adblock_filter_level"), R"("Standard")");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Strict", "null"},
        {"strict", R"("Failed to set filter level: Invalid filter level: strict")"},
        {"Basic", "null"},
        {" Basic", R"("Failed to set filter level: Invalid filter level:  Basic")"},
    };
    std::string level = "Standard";
    for (const auto& [given, answer] : cases) {
        SCOPED_TRACE(given);
        EXPECT_EQ(bench.text("set_adblock_filter_level", {{"level", given}}), answer);
        if (answer == "null") level = given;
        EXPECT_EQ(bench.text("get_adblock_filter_level"), "\"" + level + "\"");
    }
    EXPECT_THAT(bench.text("set_adblock_filter_level", nlohmann::json::object()), ::testing::HasSubstr("level"));
}

// Out of descriptors the undo programs cannot start; a stop must then say so, and succeed once
// they can run again.
TEST(AdblockCommands, DisableReportsAChangeItCouldNotUndoAndTheNextDisableFinishesIt) {
    AdblockBench bench;
    ASSERT_EQ(bench.text("enable_adblock"), "null");
    bench.fake.remove("iptables");
    EXPECT_EQ(bench.text("disable_adblock"), R"("Failed to stop adblock: The QUIC firewall rule could not be removed")");
    EXPECT_EQ(bench.call("get_adblock_status").value["enabled"], false);
    bench.fake.clear_calls();
    bench.fake.restore("iptables");
    EXPECT_EQ(bench.text("disable_adblock"), "null");
    EXPECT_EQ(bench.fake.calls(), std::vector<std::string>{"iptables -D " + quic_rule_text()});
    EXPECT_EQ(bench.text("disable_adblock"), "null");
}

TEST(AdblockCommands, WhitelistSequenceWithItsFileFormatAndTexts) {
    AdblockBench bench;
    logging::CaptureSink logs;
    const auto whitelist_updates = [&] { return logs.with_message("Whitelist updated").size(); };
    struct Step {
        const char* command;
        std::string domain;
        std::string answer;
        std::string file;  // whitelist.json afterwards
        std::size_t updates;
    };
    const std::vector<Step> steps = {
        {"add_adblock_whitelist", "  Example.COM ", "null", "[\n  \"example.com\"\n]", 1},
        {"add_adblock_whitelist", "example.com", "null", "[\n  \"example.com\"\n]", 1},
        {"add_adblock_whitelist", "ads.example.org", "null", "[\n  \"example.com\",\n  \"ads.example.org\"\n]", 2},
        {"add_adblock_whitelist", "B\u00FCcher.de", "null",
         "[\n  \"example.com\",\n  \"ads.example.org\",\n  \"xn--bcher-kva.de\"\n]", 3},
        {"add_adblock_whitelist", "evil.com\n||ads.com^", R"("Failed to add to whitelist: Invalid domain name")",
         "[\n  \"example.com\",\n  \"ads.example.org\",\n  \"xn--bcher-kva.de\"\n]", 3},
        {"add_adblock_whitelist", "*.example.com", R"("Failed to add to whitelist: Invalid domain name")",
         "[\n  \"example.com\",\n  \"ads.example.org\",\n  \"xn--bcher-kva.de\"\n]", 3},
        {"add_adblock_whitelist", "", R"("Failed to add to whitelist: Invalid domain name")",
         "[\n  \"example.com\",\n  \"ads.example.org\",\n  \"xn--bcher-kva.de\"\n]", 3},
        {"remove_adblock_whitelist", " example.com", "null",
         "[\n  \"example.com\",\n  \"ads.example.org\",\n  \"xn--bcher-kva.de\"\n]", 4},
        {"remove_adblock_whitelist", "EXAMPLE.com", "null", "[\n  \"ads.example.org\",\n  \"xn--bcher-kva.de\"\n]", 5},
        {"remove_adblock_whitelist", "B\u00FCcher.de", "null", "[\n  \"ads.example.org\"\n]", 6},
        {"remove_adblock_whitelist", "ads.example.org", "null", "[]", 7},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.command) + " " + step.domain);
        EXPECT_EQ(bench.text(step.command, {{"domain", step.domain}}), step.answer);
        EXPECT_EQ(bench.file("whitelist.json"), step.file);
        EXPECT_EQ(whitelist_updates(), step.updates);
    }
    EXPECT_EQ(bench.text("get_adblock_whitelist"), "[]");
    EXPECT_FALSE(std::filesystem::exists(bench.adblock_dir() / "filter_lists" / engine::kCustomWhitelistFile));
}

TEST(AdblockCommands, WhitelistReadsAnythingButAnArrayOfStringsAsEmpty) {
    AdblockBench bench;
    std::filesystem::create_directories(bench.adblock_dir());
    for (const char* content : {"{\"a\":1}", "[\"a\", 2]", "not json", "\"text\""}) {
        SCOPED_TRACE(content);
        std::ofstream(bench.adblock_dir() / "whitelist.json") << content;
        EXPECT_EQ(bench.text("get_adblock_whitelist"), "[]");
    }
    EXPECT_EQ(bench.text("add_adblock_whitelist", {{"domain", "example.com"}}), "null");
    EXPECT_EQ(bench.text("get_adblock_whitelist"), R"(["example.com"])");
}

// A file past the read cap, or one that cannot be read, is the user's list all the same: never replaced.
TEST(AdblockCommands, AWhitelistFileThatCannotBeReadWholeIsNeverOverwritten) {
    AdblockBench bench;
    std::filesystem::create_directories(bench.adblock_dir());
    const auto file = bench.adblock_dir() / "whitelist.json";
    std::string large = "[\n  \"first.example\"";
    while (large.size() <= kMaxWhitelistFileBytes) large += ",\n  \"padding-entry-of-the-users-list.example\"";
    large += "\n]";
    std::ofstream(file) << large;
    EXPECT_EQ(bench.text("add_adblock_whitelist", {{"domain", "example.com"}}),
              R"("Failed to add to whitelist: The whitelist file is larger than 1 MiB and was left unchanged")");
    EXPECT_EQ(bench.text("remove_adblock_whitelist", {{"domain", "first.example"}}),
              R"("Failed to remove from whitelist: The whitelist file is larger than 1 MiB and was left unchanged")");
    EXPECT_EQ(bench.file("whitelist.json"), large);

    std::filesystem::remove(file);
    std::filesystem::create_directory(file);  // exists, yet reads as nothing
    EXPECT_EQ(bench.text("add_adblock_whitelist", {{"domain", "example.com"}}),
              R"("Failed to add to whitelist: The whitelist file could not be read and was left unchanged")");
    EXPECT_TRUE(std::filesystem::is_directory(file));
}

TEST(AdblockCommands, ConcurrentWhitelistAdditionsAreAllKept) {
    AdblockBench bench;
    std::vector<std::future<commands::CommandAnswer>> answers;
    for (int i = 0; i < 8; ++i) {
        auto done = std::make_shared<std::promise<commands::CommandAnswer>>();
        answers.push_back(done->get_future());
        bench.registry->dispatch("add_adblock_whitelist", nlohmann::json{{"domain", "site" + std::to_string(i) + ".example"}},
                                 [done](commands::CommandAnswer answer) { done->set_value(std::move(answer)); });
    }
    for (auto& answer : answers) EXPECT_EQ(answer.get().text(), "null");
    EXPECT_EQ(bench.call("get_adblock_whitelist").value.size(), 8u);
}

TEST(AdblockCommands, StatisticsCommands) {
    AdblockBench bench;
    const std::string fresh = R"({"requests_total":0,"requests_blocked":0,"bytes_saved":0,"block_rate_percent":0.0,)"
                              R"("recent_blocked":[],"debug_logging_enabled":false})";
    EXPECT_EQ(bench.text("get_adblock_stats"), fresh);
    EXPECT_EQ(bench.text("get_adblock_debug_logging"), "false");
    EXPECT_EQ(bench.text("set_adblock_debug_logging", {{"enabled", true}}), "null");
    EXPECT_EQ(bench.text("get_adblock_debug_logging"), "true");

    auto& service = *bench.registry->shared().adblock;
    bench.runtime.block_on([](auto& lock) -> runtime::Task<void> {
        auto s = co_await lock.read();
        co_await s->stats().record_blocked("https://ads.example/x.js", "https://site.example/", "script", "||ads.example^");
        co_await s->stats().record_allowed("https://site.example/app.js", "https://site.example/", "script");
    }(service));
    const auto stats = bench.call("get_adblock_stats").value;
    EXPECT_EQ(stats["requests_total"], 2);
    EXPECT_EQ(stats["requests_blocked"], 1);
    EXPECT_EQ(stats["bytes_saved"], 10000);
    EXPECT_EQ(stats["block_rate_percent"], 50.0);
    ASSERT_EQ(stats["recent_blocked"].size(), 2u);
    EXPECT_EQ(stats["recent_blocked"][0]["filter_rule"], "||ads.example^");
    EXPECT_TRUE(stats["recent_blocked"][1]["filter_rule"].is_null());

    EXPECT_EQ(bench.text("reset_adblock_stats"), "null");
    EXPECT_EQ(bench.text("get_adblock_stats"),
              R"({"requests_total":0,"requests_blocked":0,"bytes_saved":0,"block_rate_percent":0.0,)"
              R"("recent_blocked":[],"debug_logging_enabled":true})");
    EXPECT_THAT(bench.text("set_adblock_debug_logging", {{"enabled", "yes"}}), ::testing::HasSubstr("enabled"));
}

TEST(AdblockCommands, RootCertificateCommands) {
    struct Case {
        std::optional<std::string> install_error;
        std::string answer;
        bool ca_installed;
    };
    for (const auto& c : std::vector<Case>{
             {std::nullopt, R"("Root CA installed to Linux system trust store.")", true},
             {"Failed to run update-ca-certificates", R"("Failed to install Root CA: Failed to run update-ca-certificates")", false},
         }) {
        AdblockBench bench({.install_error = c.install_error});
        EXPECT_EQ(bench.call("get_adblock_status").value["ca_installed"], false);
        EXPECT_EQ(bench.text("install_adblock_ca"), c.answer);
        EXPECT_EQ(bench.text("get_adblock_ca_path"), "\"" + (bench.adblock_dir() / "rootCA.pem").string() + "\"");
        EXPECT_EQ(bench.call("get_adblock_status").value["ca_installed"], c.ca_installed) << c.answer;
    }
}

TEST(AdblockCommands, UpdateFiltersAnswersTheRuleCountOrTheFailure) {
    {
        AdblockBench bench;
        ASSERT_EQ(bench.text("enable_adblock"), "null");
        const auto rules = bench.call("update_adblock_filters");
        ASSERT_TRUE(rules.ok);
        EXPECT_TRUE(rules.value.is_number_unsigned());
        EXPECT_GT(rules.value.get<std::uint64_t>(), 0u) << "the lists on disk are counted";
    }
    AdblockBench without_client({.http_client = false});
    EXPECT_EQ(without_client.text("update_adblock_filters"), R"("Failed to update filters: Failed to create HTTP client")");
}

TEST(AdblockCommands, AfterTheWatchdogResetTheServiceCountsAsStoppedAndStartsAfresh) {
    AdblockBench bench({.watchdog_period = std::chrono::milliseconds(20)});
    logging::CaptureSink logs;
    ASSERT_EQ(bench.text("enable_adblock"), "null");
    bench.proxies()[0]->end_by_itself = true;
    ASSERT_TRUE(eventually([&] { return bench.call("get_adblock_status").value["enabled"] == false; }));
    EXPECT_EQ(logs.with_message("Watchdog: disabling system proxy due to proxy task failure").size(), 1u);

    bench.fake.clear_calls();
    EXPECT_EQ(bench.text("enable_adblock"), "null");
    EXPECT_EQ(bench.call("get_adblock_status").value["enabled"], true);
    EXPECT_EQ(logs.with_message("Starting adblock service...").size(), 2u);
    EXPECT_EQ(bench.proxies().size(), 2u);
    // The old run is stopped first (its rule out), then everything comes up again.
    auto expected = with_rule(kDesktopOff, "-D");
    expected.insert(expected.end(), kDesktopOn.begin(), kDesktopOn.end());
    EXPECT_EQ(bench.fake.calls(), with_rule(expected, "-A"));
}

TEST(AdblockCommands, ShutdownStopsTheAdBlocker) {
    AdblockBench bench;
    ASSERT_EQ(bench.text("enable_adblock"), "null");
    bench.fake.clear_calls();
    EXPECT_TRUE(commands::shut_down_connection(bench.runtime, bench.registry->shared()));
    EXPECT_EQ(bench.fake.calls(), with_rule(kDesktopOff, "-D"));
    EXPECT_EQ(bench.call("get_adblock_status").value["enabled"], false);
}

TEST(AdblockCommands, LogoutWhileIdleStopsARunningAdBlocker) {
    AdblockBench bench({.with_account = true});
    bench.secrets->secrets = {{"access_token", "a"}, {"refresh_token", "r"}};
    ASSERT_EQ(bench.text("enable_adblock"), "null");
    bench.fake.clear_calls();
    EXPECT_EQ(bench.text("logout"), "null");
    EXPECT_EQ(bench.fake.calls(), with_rule(kDesktopOff, "-D"));
    EXPECT_EQ(bench.call("get_adblock_status").value["enabled"], false);
    EXPECT_TRUE(bench.secrets->secrets.empty());
}

// A client that has opened a connection to the proxy and sent half a request, so the stop finds a
// connection in flight.
class HalfRequest {
public:
    explicit HalfRequest(const boost::asio::ip::tcp::endpoint& proxy) : socket_(io_) {
        boost::system::error_code error;
        socket_.connect(proxy, error);
        if (!error) boost::asio::write(socket_, boost::asio::buffer(std::string_view("CONNECT example.test:443 HTTP/1.1\r\n")), error);
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
};

// Stopping the real proxy and its tasks, again and again, right after a list update, with a client
// connected and the watchdog checking all the time: every stop (disable, logout, shutdown) undoes
// the desktop setting and the QUIC rule, and the process lives (a crash here ends the test binary).
TEST(AdblockStopCycles, EnableUpdateThenDisableLogoutOrShutdownThroughTheDispatch) {
    AdblockBench bench({.with_account = true, .real_proxy = true, .watchdog_period = std::chrono::milliseconds(1)});
    constexpr int kCycles = 40;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_EQ(bench.text("enable_adblock"), "null");
        const auto proxy = bench.latest_real_proxy();
        ASSERT_TRUE(proxy);
        HalfRequest client(proxy->proxy->local_endpoint());
        const auto updated = bench.call("update_adblock_filters");
        ASSERT_TRUE(updated.value.is_number()) << updated.text();
        bench.fake.clear_calls();
        if (cycle % 2 == 0) {
            ASSERT_EQ(bench.text("disable_adblock"), "null");
        } else {
            bench.secrets->secrets = {{"access_token", "a"}, {"refresh_token", "r"}};
            ASSERT_EQ(bench.text("logout"), "null");
            EXPECT_TRUE(bench.secrets->secrets.empty());
        }
        EXPECT_EQ(bench.fake.calls(), with_rule(kDesktopOff, "-D"));
        EXPECT_EQ(bench.call("get_adblock_status").value["enabled"], false);
        EXPECT_EQ(proxy->proxy->ended(), "") << "the listener is closed once the stop has answered";
    }
    // And the orderly shutdown with the ad blocker on.
    ASSERT_EQ(bench.text("enable_adblock"), "null");
    const auto last = bench.latest_real_proxy();
    HalfRequest client(last->proxy->local_endpoint());
    bench.fake.clear_calls();
    EXPECT_TRUE(commands::shut_down_connection(bench.runtime, bench.registry->shared()));
    EXPECT_EQ(bench.fake.calls(), with_rule(kDesktopOff, "-D"));
    EXPECT_EQ(last->proxy->ended(), "");
}

// The scheduled update is stopped while a list download is in flight: the stop answers without
// waiting for it, no further list is fetched and nothing is reloaded.
TEST(AdblockStopCycles, AStopDuringAScheduledDownloadFetchesNoMoreAndReloadsNothing) {
    HeldLists held;
    AdblockBench bench({.update_interval = std::chrono::milliseconds(1), .held_lists = held});
    logging::CaptureSink logs;
    std::filesystem::create_directories(bench.adblock_dir() / "filter_lists");
    std::ofstream(bench.adblock_dir() / "filter_lists" / "on_disk.txt") << "||ads.example^\n";
    ASSERT_EQ(bench.text("enable_adblock"), "null");
    ASSERT_TRUE(eventually([&] { return held.asked->load() == 1; }));
    ASSERT_EQ(bench.text("disable_adblock"), "null");
    held.release.set();
    ASSERT_TRUE(eventually([&] { return !logs.with_message("Filter list download complete").empty(); }));
    EXPECT_EQ(held.asked->load(), 1);
    EXPECT_THAT(logs.with_message("Engine reloaded with updated filter lists"), IsEmpty());
    EXPECT_EQ(logs.with_message("Starting scheduled filter list update").size(), 1u);
}

}  // namespace
}  // namespace pellora::adblock
