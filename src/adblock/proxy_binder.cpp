#include "adblock/proxy_binder.hpp"

namespace pellora::adblock {
namespace {

class InterceptingProxy final : public ProxyHandle {
public:
    explicit InterceptingProxy(std::shared_ptr<proxy::AdblockProxy> proxy) : proxy_(std::move(proxy)) {}
    runtime::Task<void> serve() override { return proxy_->serve(); }
    void stop() override { proxy_->stop(); }

private:
    std::shared_ptr<proxy::AdblockProxy> proxy_;
};

}  // namespace

ProxyBinder intercepting_proxy_binder(std::optional<uid_t> desktop_uid) {
    return [desktop_uid](const runtime::Executor& executor,
                         proxy::ProxyConfig config) -> Result<std::shared_ptr<ProxyHandle>> {
        config.desktop_uid = desktop_uid;
        auto bound = proxy::AdblockProxy::bind(executor, std::move(config));
        if (!bound) return bound.error();
        return std::make_shared<InterceptingProxy>(std::move(*bound));
    };
}

}  // namespace pellora::adblock
