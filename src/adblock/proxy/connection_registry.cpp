#include "adblock/proxy/connection_registry.hpp"

#include <boost/asio/post.hpp>

#include <chrono>

namespace pellora::adblock::proxy {
namespace {

// Evicted connections close on their own loops a moment later; past this many still closing,
// newcomers are refused rather than let the descriptors grow.
constexpr std::size_t kClosingAllowance = 64;

std::int64_t now_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

LiveConnection::LiveConnection(boost::asio::any_io_executor loop) : loop(std::move(loop)), waiting_since_(now_ticks()) {}

void LiveConnection::close_sockets() {
    closed = true;
    boost::system::error_code ignored;
    if (client != nullptr) client->close(ignored);
    if (upstream != nullptr) upstream->close(ignored);
}

void LiveConnection::waiting() { waiting_since_.store(now_ticks(), std::memory_order_relaxed); }

void LiveConnection::working() { waiting_since_.store(0, std::memory_order_relaxed); }

std::shared_ptr<LiveConnection> ConnectionRegistry::admit(boost::asio::any_io_executor loop) {
    std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    if (live_.size() - evicting_ >= limit_ && !evict_longest_waiting()) return nullptr;
    if (live_.size() >= limit_ + kClosingAllowance) return nullptr;
    auto connection = std::make_shared<LiveConnection>(std::move(loop));
    live_.emplace(connection.get(), connection);
    return connection;
}

// A scan of at most `limit` entries, made only at the limit.
bool ConnectionRegistry::evict_longest_waiting() {
    std::shared_ptr<LiveConnection> longest;
    for (const auto& [key, connection] : live_) {
        const auto since = connection->waiting_since();
        if (connection->evicted || since == 0) continue;
        if (!longest || since < longest->waiting_since()) longest = connection;
    }
    if (!longest) return false;
    longest->evicted = true;
    ++evicting_;
    boost::asio::post(longest->loop, [longest] { longest->close_sockets(); });
    return true;
}

void ConnectionRegistry::release(const std::shared_ptr<LiveConnection>& connection) {
    std::lock_guard lock(mutex_);
    if (live_.erase(connection.get()) != 0 && connection->evicted) --evicting_;
}

void ConnectionRegistry::close_all() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& [key, connection] : live_) {
        boost::asio::post(connection->loop, [connection] { connection->close_sockets(); });
    }
}

std::size_t ConnectionRegistry::size() const {
    std::lock_guard lock(mutex_);
    return live_.size();
}

}  // namespace pellora::adblock::proxy
