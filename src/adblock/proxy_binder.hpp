#pragma once

#include "adblock/adblock_service.hpp"

namespace pellora::adblock {

// The intercepting proxy behind the service's ProxyBinder, serving `desktop_uid` and root.
ProxyBinder intercepting_proxy_binder(std::optional<uid_t> desktop_uid);

}  // namespace pellora::adblock
