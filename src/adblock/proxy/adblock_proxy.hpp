#pragma once
// The intercepting proxy as the ad-block service drives it: bind, serve, stop and its end.

#include "adblock/engine/adblock_engine.hpp"
#include "adblock/stats/adblock_stats.hpp"
#include "errors/app_error.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pellora::adblock::proxy {

struct ProxyConfig {
    std::filesystem::path ca_cert_path;   // "rootCA.pem"
    std::filesystem::path ca_key_path;    // "rootCA-key.pem" beside it
    boost::asio::ip::tcp::endpoint addr;  // 127.0.0.1:9898
    std::shared_ptr<engine::AdblockEngine> engine;
    std::shared_ptr<stats::AdblockStats> stats;
    // True while our root is installed (system store holds a byte-identical copy); asked per CONNECT.
    std::function<bool()> root_installed;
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
    // ... implementation-private members
};

}  // namespace pellora::adblock::proxy
