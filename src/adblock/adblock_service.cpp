#include "adblock/adblock_service.hpp"

#include "adblock/crash_guard/guardian.hpp"
#include "adblock/quic/quic_blocker.hpp"
#include "adblock/sysproxy/system_proxy.hpp"
#include "adblock/whitelist_file.hpp"
#include "desktop/elevation.hpp"
#include "logging/log.hpp"

#include <fmt/format.h>
#include <idn2.h>

#include <algorithm>
#include <system_error>

namespace pellora::adblock {
namespace {

const logging::Logger log{"adblock"};

// A stopped service waits this long for its proxy and watchdog tasks to end; they end at once
// unless something is wedged, which is logged and left behind.
constexpr std::chrono::seconds kTaskEndBound{5};

runtime::Task<void> serve_proxy(std::shared_ptr<ProxyHandle> proxy) { co_await proxy->serve(); }

// A stop ends the wait at once; a download in flight ends at its own time limit, after which
// nothing is reloaded.
runtime::Task<void> run_filter_updater(std::shared_ptr<engine::AdblockEngine> engine, std::filesystem::path data_dir,
                                       lists::ListFetcherFactory fetchers, std::chrono::milliseconds interval,
                                       runtime::OnceEvent stop) {
    for (;;) {
        const bool stopped = co_await stop.wait_for(interval);
        if (stopped) co_return;
        log.info("Starting scheduled filter list update");
        lists::FilterListManager manager(data_dir, fetchers);
        auto downloaded = co_await manager.download_all(stop);
        if (stop.is_set()) co_return;
        if (!downloaded) {
            log.error("Filter list update download failed", {{"error", downloaded.error().message()}});
            continue;
        }
        log.info("Filter list update downloaded", {{"count", *downloaded}});
        auto rules = co_await engine->load_from_disk();
        if (rules) {
            log.info("Engine reloaded with updated filter lists", {{"rules", *rules}});
        } else {
            log.error("Failed to reload engine after update", {{"error", rules.error().message()}});
        }
    }
}

// The display text of a wrapped error is its context alone; the cause goes to the debug log.
AppError with_context(const AppError& cause, std::string context) {
    log.debug(context, {{"cause", cause.message()}});
    return AppError::other(std::move(context));
}

std::string ascii_lower(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c); });
    return lowered;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool is_ldh_host(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t start = 0;
    for (;;) {
        const auto dot = host.find('.', start);
        const auto label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// An international name becomes its ASCII form (IDNA 2008 with the UTS 46 mapping, which also
// lower-cases it); nullopt when it is not a valid name.
std::optional<std::string> ascii_host(const std::string& lowered) {
    const bool ascii = std::all_of(lowered.begin(), lowered.end(), [](unsigned char c) { return c < 0x80; });
    if (ascii) return lowered;
    char* converted = nullptr;
    if (idn2_lookup_u8(reinterpret_cast<const uint8_t*>(lowered.c_str()), reinterpret_cast<uint8_t**>(&converted),
                       IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK) {
        return std::nullopt;
    }
    std::string host(converted);
    idn2_free(converted);
    return host;
}

}  // namespace

Result<std::string> normalize_whitelist_domain(std::string_view domain) {
    const std::string lowered = ascii_lower(trim(domain));
    auto host = ascii_host(lowered);
    if (!host || !is_ldh_host(*host)) return AppError::other("Invalid domain name");
    return *host;
}

Result<AdblockService> AdblockService::create(const runtime::Executor& executor, std::filesystem::path data_dir,
                                              AdblockDependencies dependencies) {
    auto cert = dependencies.load_root(data_dir);
    if (!cert) return with_context(cert.error(), "Failed to initialize certificate manager");
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(fmt::format("{}", PROXY_HOST), error);
    if (error) return AppError::other("Failed to parse proxy address");
    const boost::asio::ip::tcp::endpoint proxy_addr(address, PROXY_PORT);
    AdblockService service(executor, std::move(data_dir), std::move(dependencies), std::move(*cert), proxy_addr);
    crash_guard::cleanup_stale_proxy(service.deps_.system, proxy_addr);
    return service;
}

AdblockService::AdblockService(const runtime::Executor& executor, std::filesystem::path data_dir,
                               AdblockDependencies dependencies, std::shared_ptr<RootCertificate> cert,
                               boost::asio::ip::tcp::endpoint proxy_addr)
    : executor_(executor),
      data_dir_(std::move(data_dir)),
      deps_(std::move(dependencies)),
      cert_(std::move(cert)),
      proxy_addr_(proxy_addr),
      filter_manager_(data_dir_, deps_.fetchers),
      engine_(std::make_shared<engine::AdblockEngine>(filter_manager_.lists_dir)),
      stats_(std::make_shared<stats::AdblockStats>()),
      system_proxy_(std::make_unique<sysproxy::SystemProxy>(std::string(PROXY_HOST), PROXY_PORT, deps_.system)),
      quic_blocker_(std::make_unique<quic::QuicBlocker>(deps_.system)),
      panic_(std::make_shared<crash_guard::PanicFlag>()),
      proxy_active_(std::make_shared<std::atomic<bool>>(false)),
      proxy_task_(std::make_shared<crash_guard::ProxyTaskSlot>()),
      whitelist_writes_(std::make_unique<runtime::AsyncMutex<bool>>(false)) {}

AdblockService::AdblockService(AdblockService&&) noexcept = default;
AdblockService::~AdblockService() = default;

bool AdblockService::running() const { return running_ && proxy_active_->load(); }

std::string AdblockService::ca_cert_path() const {
    return desktop::display_form(cert_->ca_cert_path().string());
}

std::shared_ptr<BackgroundTask> AdblockService::spawn(BackgroundTask::Body body) {
    return BackgroundTask::spawn(executor_, std::move(body),
                                 [commands = deps_.system, panic = panic_](std::exception_ptr error) {
                                     crash_guard::handle_task_panic(commands, *panic, error);
                                 });
}

runtime::Task<Result<void>> AdblockService::start() {
    if (running_) {
        if (proxy_active_->load()) {
            log.warn("Adblock service already running");
            co_return Result<void>{};
        }
        // The watchdog reset the desktop proxy after the proxy task ended: begin afresh.
        if (auto stopped = co_await stop(); !stopped) co_return stopped.error();
    }
    log.info("Starting adblock service...");
    log.info("Adblock crash recovery panic hook installed");
    if (auto ensured = co_await filter_manager_.ensure_embedded_list(); !ensured) {
        co_return with_context(ensured.error(), "Failed to ensure embedded filter list");
    }
    if (!co_await filter_manager_.has_lists_on_disk()) {
        log.info("No filter lists on disk, starting initial download...");
        auto downloaded = co_await filter_manager_.download_all();
        if (downloaded) {
            log.info("Initial filter list download complete", {{"count", *downloaded}});
        } else {
            log.warn("Initial filter list download failed, using embedded list", {{"error", downloaded.error().message()}});
        }
    }
    if (auto rules = co_await engine_->load_from_disk(); rules) {
        log.info("Filter lists loaded into engine", {{"rules", *rules}});
    } else {
        log.warn("Failed to load filter lists, engine will block nothing", {{"error", rules.error().message()}});
    }
    co_await engine_->load_builtin_doh_rules();

    // The listener first: the desktop must never be pointed at a port someone else holds.
    auto bound = start_proxy();
    if (!bound) co_return bound.error();
    {
        auto slot = co_await proxy_task_->lock();
        // The proxy's own stop() ends serve(), on the proxy's threads.
        *slot = spawn([proxy = proxy_](runtime::OnceEvent) { return serve_proxy(proxy); });
    }
    if (deps_.guardian) deps_.guardian->arm();
    system_proxy_->enable();
    proxy_active_->store(true);
    if (auto blocked = quic_blocker_->enable(); !blocked) {
        log.warn("Failed to enable QUIC blocker (HTTP3 traffic may bypass proxy)", {{"error", blocked.error().message()}});
    }
    start_background_tasks();
    running_ = true;
    log.info("Adblock service started", {{"proxy", fmt::format("{}:{}", proxy_addr_.address().to_string(), proxy_addr_.port())}});
    co_return Result<void>{};
}

Result<void> AdblockService::start_proxy() {
    proxy::ProxyConfig config;
    config.ca_cert_path = cert_->ca_cert_path();
    config.ca_key_path = config.ca_cert_path.parent_path() / "rootCA-key.pem";
    config.addr = proxy_addr_;
    config.engine = engine_;
    config.stats = stats_;
    config.root_installed = [cert = cert_] { return cert->root_installed(); };
    auto proxy = deps_.bind_proxy(executor_, std::move(config));
    if (!proxy) return proxy.error();
    proxy_ = std::move(*proxy);
    return {};
}

void AdblockService::start_background_tasks() {
    updater_task_ = spawn([engine = engine_, dir = data_dir_, fetchers = deps_.fetchers,
                           every = deps_.update_interval](runtime::OnceEvent stop) {
        return run_filter_updater(engine, dir, fetchers, every, std::move(stop));
    });
    crash_guard::WatchdogShares shares{proxy_task_, proxy_active_, panic_, deps_.system, deps_.watchdog_period};
    watchdog_task_ = spawn([shares](runtime::OnceEvent stop) { return crash_guard::run_watchdog(shares, std::move(stop)); });
}

runtime::Task<Result<void>> AdblockService::stop() {
    if (!running_) co_return Result<void>{};
    log.info("Stopping adblock service...");
    const auto proxy_restored = system_proxy_->disable();
    proxy_active_->store(false);
    const auto quic_removed = quic_blocker_->disable();
    std::vector<std::shared_ptr<BackgroundTask>> awaited;
    if (auto watchdog = std::exchange(watchdog_task_, nullptr)) {
        watchdog->stop();
        awaited.push_back(std::move(watchdog));
    }
    {
        auto slot = co_await proxy_task_->lock();
        if (auto proxy = std::exchange(proxy_, nullptr)) proxy->stop();
        if (auto task = std::exchange(*slot, nullptr)) {
            task->stop();
            awaited.push_back(std::move(task));
        }
    }
    // Not awaited: a list download in flight ends at its own time limit.
    if (auto updater = std::exchange(updater_task_, nullptr)) updater->stop();
    // The listener is closed once the proxy task has ended, so a start right after can bind again.
    for (const auto& task : awaited) {
        const bool ended = co_await task->ended_within(kTaskEndBound);
        if (!ended) log.warn("Adblock task still running after stop");
    }
    // Never reported as stopped while a change is still in place: the next stop tries again, and
    // the guardian repairs it at exit.
    if (!proxy_restored || !quic_removed) {
        if (deps_.guardian) deps_.guardian->repair_at_exit();
        co_return !proxy_restored ? proxy_restored.error() : quic_removed.error();
    }
    if (deps_.guardian) deps_.guardian->disarm();
    running_ = false;
    log.info("Adblock service stopped");
    co_return Result<void>{};
}

std::filesystem::path AdblockService::whitelist_path() const { return data_dir_ / "adblock" / "whitelist.json"; }

std::vector<std::string> AdblockService::get_whitelist() const {
    auto domains = read_whitelist_file(whitelist_path());
    return domains ? std::move(*domains) : std::vector<std::string>{};
}

runtime::Task<Result<void>> AdblockService::set_whitelist(std::vector<std::string> domains) const {
    if (auto written = write_whitelist_file(whitelist_path(), domains); !written) co_return written.error();
    co_await engine_->set_whitelist(std::move(domains));
    log.info("Whitelist updated");
    co_return Result<void>{};
}

runtime::Task<Result<void>> AdblockService::add_to_whitelist(std::string domain) const {
    auto normalized = normalize_whitelist_domain(domain);
    if (!normalized) co_return normalized.error();
    auto serialized = co_await whitelist_writes_->lock();
    auto domains = read_whitelist_file(whitelist_path());
    if (!domains) co_return domains.error();
    if (std::find(domains->begin(), domains->end(), *normalized) != domains->end()) co_return Result<void>{};
    domains->push_back(std::move(*normalized));
    co_return co_await set_whitelist(std::move(*domains));
}

runtime::Task<Result<void>> AdblockService::remove_from_whitelist(std::string domain) const {
    std::string lowered = ascii_lower(domain);
    if (auto host = ascii_host(lowered)) lowered = std::move(*host);
    auto serialized = co_await whitelist_writes_->lock();
    auto domains = read_whitelist_file(whitelist_path());
    if (!domains) co_return domains.error();
    std::erase(*domains, lowered);
    co_return co_await set_whitelist(std::move(*domains));
}

void AdblockService::set_filter_level(lists::FilterLevel level, std::string_view as_given) {
    filter_manager_.level = level;
    log.info("Filter level changed", {{"level", as_given}});
}

runtime::Task<Result<std::uint64_t>> AdblockService::update_filter_lists() const {
    lists::FilterListManager manager(data_dir_, deps_.fetchers);
    auto downloaded = co_await manager.download_all();
    if (!downloaded) co_return downloaded.error();
    auto rules = co_await engine_->load_from_disk();
    if (!rules) co_return rules.error();
    log.info("Manual filter list update complete", {{"lists", *downloaded}, {"rules", *rules}});
    co_return *rules;
}

runtime::Task<void> AdblockService::set_debug_logging(bool enabled) const {
    co_await stats_->set_debug_logging(enabled);
    log.info("Adblock debug logging toggled", {{"enabled", enabled}});
}

}  // namespace pellora::adblock
