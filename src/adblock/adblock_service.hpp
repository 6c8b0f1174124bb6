#pragma once

#include "adblock/background_task.hpp"
#include "adblock/crash_guard/crash_guard.hpp"
#include "adblock/engine/adblock_engine.hpp"
#include "adblock/lists/filter_lists.hpp"
#include "adblock/proxy/adblock_proxy.hpp"
#include "adblock/stats/adblock_stats.hpp"
#include "adblock/system_commands.hpp"
#include "errors/app_error.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellora::adblock {

namespace sysproxy {
class SystemProxy;
}
namespace quic {
class QuicBlocker;
}
namespace crash_guard {
class CrashGuardian;
}

inline constexpr std::string_view PROXY_HOST = "127.0.0.1";
inline constexpr std::uint16_t PROXY_PORT = 9898;
inline constexpr std::chrono::seconds FILTER_UPDATE_INTERVAL{86400};

// What the service needs of the root certificate and its installation.
class RootCertificate {
public:
    virtual ~RootCertificate() = default;
    virtual std::filesystem::path ca_cert_path() const = 0;
    virtual Result<std::string> install_root_ca() const = 0;
    // True while the system store holds our root; asked by the proxy per CONNECT.
    virtual bool root_installed() const = 0;
};
using RootCertificateLoader = std::function<Result<std::shared_ptr<RootCertificate>>(const std::filesystem::path& data_dir)>;

// The running proxy as the service sees it; the proxy's own handle in production.
class ProxyHandle {
public:
    virtual ~ProxyHandle() = default;
    virtual runtime::Task<void> serve() = 0;
    virtual void stop() = 0;
};
// Binds the listener synchronously; a taken port is an error.
using ProxyBinder = std::function<Result<std::shared_ptr<ProxyHandle>>(const runtime::Executor&, proxy::ProxyConfig)>;

struct AdblockDependencies {
    RootCertificateLoader load_root;
    ProxyBinder bind_proxy;
    lists::ListFetcherFactory fetchers;
    SystemCommands system;
    // Armed while the desktop proxy or the QUIC rule may be set; null when none was started.
    std::shared_ptr<crash_guard::CrashGuardian> guardian;
    std::chrono::milliseconds watchdog_period = crash_guard::kWatchdogPeriod;
    std::chrono::milliseconds update_interval = FILTER_UPDATE_INTERVAL;
};

// The ad blocker as one object, reached only through the `adblock` lock. Building it starts
// nothing; `start` and `stop` switch the proxy, the desktop setting, the QUIC rule and the
// background tasks on and off together.
class AdblockService {
public:
    static Result<AdblockService> create(const runtime::Executor& executor, std::filesystem::path data_dir,
                                         AdblockDependencies dependencies);
    AdblockService(AdblockService&&) noexcept;
    ~AdblockService();

    // Caller holds the lock for writing.
    runtime::Task<Result<void>> start();
    runtime::Task<Result<void>> stop();

    // False once the watchdog has reset the desktop proxy: the next start begins afresh.
    bool running() const;
    std::string ca_cert_path() const;
    Result<std::string> install_root_ca() const { return cert_->install_root_ca(); }
    // The system store holds our root as it is on disk: the check the proxy intercepts by.
    bool root_installed() const { return cert_->root_installed(); }

    std::vector<std::string> get_whitelist() const;
    runtime::Task<Result<void>> set_whitelist(std::vector<std::string> domains) const;
    runtime::Task<Result<void>> add_to_whitelist(std::string domain) const;
    runtime::Task<Result<void>> remove_from_whitelist(std::string domain) const;

    void set_filter_level(lists::FilterLevel level, std::string_view as_given);
    lists::FilterLevel filter_level() const { return filter_manager_.level; }
    runtime::Task<Result<std::uint64_t>> update_filter_lists() const;

    // The read-lock operations: what they change is behind locks of its own.
    runtime::Task<stats::AdblockStatsSnapshot> get_stats() const { return stats_->snapshot(); }
    runtime::Task<void> set_debug_logging(bool enabled) const;
    stats::AdblockStats& stats() const { return *stats_; }

private:
    AdblockService(const runtime::Executor& executor, std::filesystem::path data_dir, AdblockDependencies dependencies,
                   std::shared_ptr<RootCertificate> cert, boost::asio::ip::tcp::endpoint proxy_addr);

    Result<void> start_proxy();
    void start_background_tasks();
    std::shared_ptr<BackgroundTask> spawn(BackgroundTask::Body body);
    std::filesystem::path whitelist_path() const;

    runtime::Executor executor_;
    std::filesystem::path data_dir_;
    AdblockDependencies deps_;
    std::shared_ptr<RootCertificate> cert_;
    boost::asio::ip::tcp::endpoint proxy_addr_;
    lists::FilterListManager filter_manager_;
    std::shared_ptr<engine::AdblockEngine> engine_;
    std::shared_ptr<stats::AdblockStats> stats_;
    std::unique_ptr<sysproxy::SystemProxy> system_proxy_;
    std::unique_ptr<quic::QuicBlocker> quic_blocker_;
    std::shared_ptr<crash_guard::PanicFlag> panic_;
    std::shared_ptr<std::atomic<bool>> proxy_active_;
    std::shared_ptr<crash_guard::ProxyTaskSlot> proxy_task_;
    std::shared_ptr<ProxyHandle> proxy_;
    std::shared_ptr<BackgroundTask> updater_task_;
    std::shared_ptr<BackgroundTask> watchdog_task_;
    // Whitelist changes run under the read lock; this keeps two read-modify-writes apart.
    std::unique_ptr<runtime::AsyncMutex<bool>> whitelist_writes_;
    bool running_ = false;
};

// Lower-cased, trimmed and checked: LDH labels, international names as their ASCII form.
Result<std::string> normalize_whitelist_domain(std::string_view domain);

}  // namespace pellora::adblock
