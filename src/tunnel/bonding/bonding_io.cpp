#include "tunnel/bonding/bonding_io.hpp"

#include "logging/log.hpp"
#include "ostrelwire/header.hpp"
#include "tunnel/bonding/control_datagrams.hpp"

#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace pellora::bonding {
namespace {

const logging::Logger log{"tunnel::bonding"};

constexpr auto WATCH_INTERVAL = std::chrono::seconds(2);
// One channel's receive errors (ICMP unreachable while the aggregator restarts) are logged at most
// this often; the channel keeps receiving.
constexpr auto RECEIVE_ERROR_LOG_INTERVAL = std::chrono::seconds(5);
// Datagrams taken from one ready socket before the others get their turn.
constexpr int BATCH_PER_SOCKET = 64;

enum Tag : std::uint64_t { StopTag, WatcherTag, MonitorTag, ReorderTag, FirstChannelTag };

void drain(int fd) {
    std::uint64_t count = 0;
    (void)!::read(fd, &count, sizeof(count));
}

void arm_after(int timer, std::chrono::nanoseconds delay) {
    itimerspec spec{};
    const auto ns = std::max<std::int64_t>(delay.count(), 1);
    spec.it_value.tv_sec = ns / 1'000'000'000;
    spec.it_value.tv_nsec = ns % 1'000'000'000;
    ::timerfd_settime(timer, 0, &spec, nullptr);
}

}  // namespace

LayerShared::LayerShared(boost::asio::ip::udp::endpoint aggregator)
    : registry(std::make_shared<ChannelRegistry>(std::move(aggregator))),
      ready_event(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      stop_event(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

LayerShared::~LayerShared() {
    for (int fd : {ready_event, stop_event}) {
        if (fd >= 0) ::close(fd);
    }
}

BondingIo::BondingIo(std::shared_ptr<LayerShared> shared, ostrelwire::SessionToken session_token)
    : shared_(std::move(shared)), session_token_(session_token) {
    pool_.reserve(POOL_SIZE);
    for (std::size_t i = 0; i < POOL_SIZE; ++i) {
        pool_.emplace_back().reserve(POOLED_PAYLOAD_BYTES);
    }
    released_.reserve(2 * ReorderBuffer::MAX_PENDING);
    pings_.reserve(64);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    watcher_timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    monitor_timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    reorder_timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (epoll_ < 0 || watcher_timer_ < 0 || monitor_timer_ < 0 || reorder_timer_ < 0) {
        const std::string reason = std::strerror(errno);
        close_handles();
        throw std::runtime_error("epoll or timerfd: " + reason);
    }
}

BondingIo::~BondingIo() { close_handles(); }

void BondingIo::close_handles() noexcept {
    for (int fd : {epoll_, watcher_timer_, monitor_timer_, reorder_timer_}) {
        if (fd >= 0) ::close(fd);
    }
}

void BondingIo::watch(int fd, std::uint64_t tag) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
}

void BondingIo::unwatch(int fd) { ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

void BondingIo::watch_pass() {
    const std::vector<InterfaceEntry> entries = discover_interfaces();
    std::vector<std::string_view> done;
    for (const InterfaceEntry& entry : entries) {
        if (!entry.address.is_v4()) continue;
        // Each interface gets one channel, for the first IPv4 address listed.
        if (std::find(done.begin(), done.end(), entry.name) != done.end()) continue;
        done.push_back(entry.name);
        const auto live = std::find_if(live_.begin(), live_.end(), [&](const LiveChannel& c) { return c.name == entry.name; });
        if (live == live_.end()) {
            create_channel(entry);
        } else if (live->ip != entry.address.to_v4() || live->index != entry.index) {
            rebind_channel(*live, entry);
        } else if (!live->acked) {
            announce(*live);
        }
    }
}

void BondingIo::create_channel(const InterfaceEntry& entry) {
    std::string error;
    const boost::asio::ip::address_v4 ip = entry.address.to_v4();
    auto socket = ChannelSocket::open(entry.name, ip, shared_->registry->manager.aggregator, error);
    if (!socket) {
        log.debug(fmt::format("Could not bind to interface {}: {}", entry.name, error));
        return;
    }
    std::uint16_t id = 0;
    {
        std::lock_guard lock(shared_->registry->mutex);
        id = shared_->registry->manager.add_channel(entry.name, entry.address, socket, clock_.now());
        shared_->registry->changed();
    }
    log.info(fmt::format("Bonding: created channel {} for interface {} ({})", id, entry.name, ip.to_string()));
    live_.push_back({id, entry.name, ip, entry.index, socket});
    watch(socket->native_handle(), FirstChannelTag + live_.size() - 1);
    announce(live_.back());
}

// A new address or a re-created interface leaves the old socket bound to what is gone; the channel
// keeps its id, so the aggregator sees the same path come back.
void BondingIo::rebind_channel(LiveChannel& live, const InterfaceEntry& entry) {
    std::string error;
    const boost::asio::ip::address_v4 ip = entry.address.to_v4();
    auto socket = ChannelSocket::open(entry.name, ip, shared_->registry->manager.aggregator, error);
    if (!socket) {
        log.debug(fmt::format("Could not bind to interface {}: {}", entry.name, error));
        return;
    }
    {
        std::lock_guard lock(shared_->registry->mutex);
        if (Channel* channel = shared_->registry->manager.find(live.id)) channel->socket = socket;
        shared_->registry->changed();
    }
    log.info(fmt::format("Bonding: channel {} re-bound to interface {} ({})", live.id, entry.name, ip.to_string()));
    const std::size_t tag = FirstChannelTag + static_cast<std::size_t>(&live - live_.data());
    unwatch(live.socket->native_handle());
    live.socket = std::move(socket);
    live.ip = ip;
    live.index = entry.index;
    live.acked = false;
    watch(live.socket->native_handle(), tag);
    announce(live);
}

void BondingIo::announce(const LiveChannel& live) {
    const auto datagram =
        announce_datagram(session_token_, live.id, live.name, ChannelManager::classify_interface(live.name));
    if (!datagram.empty()) (void)live.socket->send(datagram);
}

bool BondingIo::run() {
    if (epoll_ < 0 || watcher_timer_ < 0 || monitor_timer_ < 0 || reorder_timer_ < 0) {
        log.error("Bonding: the I/O loop could not be set up");
        return false;
    }
    watch(shared_->stop_event, StopTag);
    watch(watcher_timer_, WatcherTag);
    watch(monitor_timer_, MonitorTag);
    watch(reorder_timer_, ReorderTag);
    arm_after(watcher_timer_, WATCH_INTERVAL);  // the first pass ran before the loop started
    arm_after(monitor_timer_, std::chrono::nanoseconds(1));

    std::array<epoll_event, 32> events{};
    for (;;) {
        const int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
        if (count < 0) {
            if (errno == EINTR) continue;
            log.error(fmt::format("Bonding: wait failed: {}", std::strerror(errno)));
            return false;
        }
        reclaim_buffers();
        for (int i = 0; i < count; ++i) {
            const std::uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
            switch (tag) {
                case StopTag: return true;
                case WatcherTag:
                    drain(watcher_timer_);
                    watch_pass();
                    arm_after(watcher_timer_, WATCH_INTERVAL);
                    break;
                case MonitorTag:
                    drain(monitor_timer_);
                    monitor_tick();
                    arm_after(monitor_timer_, LinkMonitor::TICK_INTERVAL);
                    break;
                case ReorderTag: drain(reorder_timer_); break;
                default: serve_channel(tag - FirstChannelTag); break;
            }
        }
        reorder_.flush_expired(released_);
        deliver_released();
        arm_reorder_timer();
    }
}

void BondingIo::serve_channel(std::size_t index) {
    if (index >= live_.size()) return;
    LiveChannel& live = live_[index];
    for (int served = 0; served < BATCH_PER_SOCKET; ++served) {
        const ssize_t n = ::recv(live.socket->native_handle(), scratch_.data(), scratch_.size(), 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno != EINTR) note_receive_error(live, errno);
            continue;
        }
        handle_datagram(live, {scratch_.data(), static_cast<std::size_t>(n)});
    }
}

void BondingIo::note_receive_error(LiveChannel& live, int error) {
    const auto now = std::chrono::steady_clock::now();
    ++live.errors_since_log;
    if (now - live.last_error_log < RECEIVE_ERROR_LOG_INTERVAL) return;
    log.warn(fmt::format("Bonding: receive error on channel {} ({}): {}", live.id, live.name, std::strerror(error)),
             {{"errors", live.errors_since_log}});
    live.last_error_log = now;
    live.errors_since_log = 0;
}

void BondingIo::handle_datagram(LiveChannel& live, std::span<const std::uint8_t> datagram) {
    (void)live;
    if (datagram.size() < ostrelwire::HEADER_SIZE) return;
    const auto header = ostrelwire::BondingHeader::read_from(datagram);
    if (!header || ostrelwire::HEADER_SIZE + header->payload_len > datagram.size()) return;
    const auto payload = datagram.subspan(ostrelwire::HEADER_SIZE, header->payload_len);
    if (header->is_control()) {
        handle_control(header->channel_id, payload);
    } else {
        handle_data(header->sequence, payload);
    }
}

void BondingIo::handle_control(std::uint16_t channel_id, std::span<const std::uint8_t> payload) {
    const auto message = ostrelwire::decode(payload);
    if (!message) return;
    if (const auto* pong = std::get_if<ostrelwire::Pong>(&*message)) {
        const auto rtt = monitor_.measure_rtt(pong->client_timestamp_us);
        std::optional<std::uint64_t> timeout;
        {
            std::lock_guard lock(shared_->registry->mutex);
            timeout = monitor_.apply_pong(shared_->registry->manager, channel_id, rtt);
            shared_->registry->changed();
        }
        if (timeout) reorder_.set_timeout_ms(*timeout);
    } else if (const auto* ack = std::get_if<ostrelwire::ChannelAck>(&*message)) {
        for (LiveChannel& live : live_) {
            if (live.id == ack->channel_id) live.acked = true;
        }
    }
}

void BondingIo::handle_data(std::uint32_t sequence, std::span<const std::uint8_t> payload) {
    if (pool_.empty()) return;  // every buffer is queued or held: this datagram is lost like any other
    Payload buffer = std::move(pool_.back());
    pool_.pop_back();
    buffer.assign(payload.begin(), payload.end());
    reorder_.insert(sequence, std::move(buffer), released_);
    if (buffer.capacity() != 0) {
        buffer.clear();
        pool_.push_back(std::move(buffer));
    }
}

void BondingIo::monitor_tick() {
    {
        std::lock_guard lock(shared_->registry->mutex);
        monitor_.tick(shared_->registry->manager, pings_);
        shared_->registry->changed();
    }
    send_pings(pings_);
}

void BondingIo::deliver_released() {
    if (released_.empty()) return;
    for (Payload& payload : released_) {
        if (!shared_->ready.push(payload)) {
            // The packet loop is this far behind: the datagram is dropped, its buffer kept.
            payload.clear();
            pool_.push_back(std::move(payload));
        }
    }
    released_.clear();
    const std::uint64_t one = 1;
    (void)!::write(shared_->ready_event, &one, sizeof(one));
}

void BondingIo::reclaim_buffers() {
    Payload buffer;
    while (pool_.size() < POOL_SIZE && shared_->returned.pop(buffer)) pool_.push_back(std::move(buffer));
}

// The held datagram is released at its deadline even when nothing else arrives.
void BondingIo::arm_reorder_timer() {
    itimerspec spec{};
    if (const auto deadline = reorder_.next_deadline()) {
        const auto ns = std::max<std::int64_t>(deadline->count(), 1);
        spec.it_value.tv_sec = ns / 1'000'000'000;
        spec.it_value.tv_nsec = ns % 1'000'000'000;
    }
    ::timerfd_settime(reorder_timer_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

}  // namespace pellora::bonding
