#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <sys/types.h>

#include <optional>

namespace pellora::adblock::proxy {

// The account that owns the other end of an accepted TCP connection on this machine, from the
// kernel's socket table (sock_diag, one exact lookup by both endpoints); nullopt when the kernel
// knows no such socket.
std::optional<uid_t> local_peer_owner(const boost::asio::ip::tcp::endpoint& peer,
                                      const boost::asio::ip::tcp::endpoint& local);

}  // namespace pellora::adblock::proxy
