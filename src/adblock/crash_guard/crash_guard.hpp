#pragma once

#include "adblock/background_task.hpp"
#include "adblock/system_commands.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/once_event.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>

// Limits the damage when the ad blocker ends without an orderly stop: a task that dies with an
// exception, a proxy task that ended, or settings left behind by an earlier run.
namespace pellora::adblock::crash_guard {

inline constexpr std::chrono::seconds kWatchdogPeriod{30};
inline constexpr std::uint32_t kMaxProxyFailures = 2;

// Set when an exception escaped one of the ad blocker's tasks; never reset.
struct PanicFlag {
    std::atomic<bool> occurred{false};
};

// The proxy task, shared by the service (stores and takes it) and the watchdog (inspects it).
using ProxyTaskSlot = runtime::AsyncMutex<std::shared_ptr<BackgroundTask>>;

void emergency_reset_system_proxy(const SystemCommands& commands);

// What an exception escaping an ad-block task sets off: the flag, the desktop proxy reset and the
// QUIC rule removed. Runs on the failing task's thread.
void handle_task_panic(const SystemCommands& commands, PanicFlag& panic, std::exception_ptr error);

// Repairs what a killed earlier run left: a desktop proxy pointing at `proxy_addr` with nothing
// listening there, and the QUIC rule. Blocking; reports no failure.
void cleanup_stale_proxy(const SystemCommands& commands, const boost::asio::ip::tcp::endpoint& proxy_addr);

struct WatchdogShares {
    std::shared_ptr<ProxyTaskSlot> proxy_task;
    std::shared_ptr<std::atomic<bool>> proxy_active;
    std::shared_ptr<PanicFlag> panic;
    SystemCommands commands;
    std::chrono::milliseconds period = kWatchdogPeriod;
};

// Resets the desktop proxy once the proxy task has ended; gives up after three failed checks.
// Ends at once when `stop` is set.
runtime::Task<void> run_watchdog(WatchdogShares shares, runtime::OnceEvent stop);

}  // namespace pellora::adblock::crash_guard
