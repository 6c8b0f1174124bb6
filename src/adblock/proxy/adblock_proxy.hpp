#pragma once

#include "adblock/engine/adblock_engine.hpp"
#include "adblock/stats/adblock_stats.hpp"
#include "errors/app_error.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

namespace pellora::adblock::proxy {

struct ProxyConfig {
    std::filesystem::path ca_cert_path;   // "rootCA.pem"
    std::filesystem::path ca_key_path;    // "rootCA-key.pem" beside it
    boost::asio::ip::tcp::endpoint addr;  // 127.0.0.1:9898
    std::shared_ptr<engine::AdblockEngine> engine;
    std::shared_ptr<stats::AdblockStats> stats;
    // True while our root is installed (system store holds a byte-identical copy); asked per CONNECT.
    std::function<bool()> root_installed;
    // The CA bundle that vouches for origins; our own root is always left out of it.
    std::filesystem::path upstream_ca_file = "/etc/ssl/certs/ca-certificates.crt";
    std::size_t max_connections = 1024;
    // The desktop user, whose requests the proxy serves beside root's; any other local account is
    // refused, since the proxy's upstream connections leave as root.
    std::optional<uid_t> desktop_uid;
};

// Counters of the per-host certificate cache, for tests and diagnostics.
struct LeafCacheCounters {
    std::size_t issued = 0;
    std::size_t hits = 0;
    std::size_t evicted = 0;
};

class AdblockProxy {
public:
    // Loads the root (the failure texts of the root/CA loading), binds the listener synchronously.
    // Fails with the bind error ("MITM proxy error: ...") when the port is taken.
    static Result<std::shared_ptr<AdblockProxy>> bind(const runtime::Executor& executor, ProxyConfig config);

    // Serves until stop() or a listener failure; logs "MITM proxy started" with `addr`.
    runtime::Task<void> serve();

    // Closes the listener and every live connection; bounded; idempotent; callable from any thread.
    void stop();

    // Observable end: nullopt while serving; once ended, an empty string for an orderly stop or the
    // error's message.
    std::optional<std::string> ended() const;

    boost::asio::ip::tcp::endpoint local_endpoint() const;
    LeafCacheCounters leaf_cache_counters() const;
    std::size_t live_connections() const;

    struct State;
    ~AdblockProxy();
    AdblockProxy(const AdblockProxy&) = delete;
    AdblockProxy& operator=(const AdblockProxy&) = delete;

private:
    AdblockProxy(std::shared_ptr<State> state, std::unique_ptr<class ProxyThreads> threads);

    std::unique_ptr<class ProxyThreads> threads_;
    std::shared_ptr<State> state_;
};

}  // namespace pellora::adblock::proxy
