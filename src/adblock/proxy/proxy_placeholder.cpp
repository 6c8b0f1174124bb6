// Stands in for the intercepting proxy until it is built: binding always fails, so the ad blocker
// never points the desktop at a listener that does not exist.
#include "adblock/proxy/adblock_proxy.hpp"

namespace pellora::adblock::proxy {

Result<std::shared_ptr<AdblockProxy>> AdblockProxy::bind(const runtime::Executor&, ProxyConfig) {
    return AppError::other("MITM proxy error: the intercepting proxy is not built in");
}

runtime::Task<void> AdblockProxy::serve() { co_return; }
void AdblockProxy::stop() {}
std::optional<std::string> AdblockProxy::ended() const { return std::string(); }

}  // namespace pellora::adblock::proxy
