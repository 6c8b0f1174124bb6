#pragma once

#include "adblock/proxy/connection_registry.hpp"
#include "adblock/proxy/proxy_session.hpp"

namespace pellora::adblock::proxy {

// A CONNECT: refused when blocked or aimed at this machine, else intercepted while our root is
// installed (the requests inside are served like any), else spliced byte for byte to the origin.
runtime::Task<void> serve_connect(Stream client, boost::beast::flat_buffer& buffer, RequestHead connect,
                                  const ProxyServices& services, LiveConnection& live);

}  // namespace pellora::adblock::proxy
