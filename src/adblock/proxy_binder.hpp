#pragma once

#include "adblock/adblock_service.hpp"

namespace pellora::adblock {

// The intercepting proxy behind the service's ProxyBinder.
ProxyBinder intercepting_proxy_binder();

}  // namespace pellora::adblock
