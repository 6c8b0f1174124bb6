#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace pellora::adblock::proxy {

// The sockets of one live connection, so stop() can close them from any thread. Touched only on
// the connection's own single-threaded loop, except `loop` (never changes), `waiting_since`
// (atomic) and `evicted` (the registry's, under its mutex).
struct LiveConnection {
    explicit LiveConnection(boost::asio::any_io_executor loop);

    boost::asio::any_io_executor loop;
    boost::asio::ip::tcp::socket* client = nullptr;
    boost::asio::ip::tcp::socket* upstream = nullptr;
    bool closed = false;
    bool evicted = false;

    void close_sockets();
    // Waiting for a request head (also a tunnel's TLS handshake): the connection may give way.
    void waiting();
    // Serving a request, or a tunnel that carries bytes: it stays.
    void working();
    std::int64_t waiting_since() const { return waiting_since_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> waiting_since_;
};

// The live connections, at most `limit` of them. At the limit the one that has waited longest
// for a head gives way to the newcomer, so idle or half-sent connections, however many one local
// process opens, never lock a browser out; only when every place serves a request is a newcomer
// refused.
class ConnectionRegistry {
public:
    explicit ConnectionRegistry(std::size_t limit) : limit_(limit) {}
    // Null when every place is busy or the registry was closed.
    std::shared_ptr<LiveConnection> admit(boost::asio::any_io_executor loop);
    void release(const std::shared_ptr<LiveConnection>& connection);
    // Closes every live connection and refuses new ones.
    void close_all();
    std::size_t size() const;
    std::size_t limit() const { return limit_; }

private:
    bool evict_longest_waiting();

    mutable std::mutex mutex_;
    std::size_t limit_;
    std::size_t evicting_ = 0;  // told to close, not yet released
    bool closed_ = false;
    std::unordered_map<LiveConnection*, std::shared_ptr<LiveConnection>> live_;
};

}  // namespace pellora::adblock::proxy
