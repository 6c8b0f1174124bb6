#include "tunnel/bonding/bonding_layer.hpp"

#include "logging/log.hpp"
#include "tunnel/bonding/bonding_errors.hpp"
#include "tunnel/bonding/bonding_io.hpp"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

namespace pellora::bonding {
namespace {

const logging::Logger log{"tunnel::bonding"};

// Disconnect and shutdown never hang on the I/O thread: it only ever waits in epoll.
constexpr auto JOIN_LIMIT = std::chrono::seconds(2);

}  // namespace

BondingLayer::BondingLayer(std::shared_ptr<LayerShared> shared, BondingMode mode)
    : shared_(std::move(shared)), mode_(mode) {}

std::shared_ptr<BondingLayer> BondingLayer::start(boost::asio::ip::udp::endpoint aggregator,
                                                  ostrelwire::SessionToken session_token, BondingMode mode) {
    auto shared = std::make_shared<LayerShared>(std::move(aggregator));
    if (shared->ready_event < 0 || shared->stop_event < 0) {
        throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    }
    std::shared_ptr<BondingLayer> layer(new BondingLayer(shared, mode));
    auto io = std::make_unique<BondingIo>(shared, session_token);
    io->watch_pass();
    std::promise<void> done;
    layer->io_done_ = done.get_future();
    layer->io_thread_ = std::thread([io = std::move(io), done = std::move(done)]() mutable {
        (void)io->run();
        io.reset();  // closes this thread's shares of the channel sockets
        done.set_value();
    });
    return layer;
}

BondingLayer::~BondingLayer() { shutdown(); }

void BondingLayer::shutdown() {
    if (!io_thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(shared_->stop_event, &one, sizeof(one));
    if (io_done_.wait_for(JOIN_LIMIT) == std::future_status::ready) {
        io_thread_.join();
    } else {
        log.warn("Bonding: the I/O thread did not end in time");
        io_thread_.detach();
    }
    std::lock_guard lock(shared_->registry->mutex);
    for (Channel& channel : shared_->registry->manager.channels) channel.socket.reset();
    shared_->registry->changed();
}

const std::shared_ptr<ChannelRegistry>& BondingLayer::registry() const noexcept { return shared_->registry; }

int BondingLayer::ready_handle() const noexcept { return shared_->ready_event; }

std::size_t BondingLayer::receive(std::span<std::uint8_t> buffer, std::error_code& error) noexcept {
    Payload payload;
    if (!shared_->ready.pop(payload)) {
        // Cleared before the second look: a datagram pushed in between writes the event again.
        std::uint64_t count = 0;
        (void)!::read(shared_->ready_event, &count, sizeof(count));
        if (!shared_->ready.pop(payload)) {
            error = std::make_error_code(std::errc::resource_unavailable_try_again);
            return 0;
        }
    }
    const std::size_t n = payload.size();
    if (n > buffer.size()) {
        error = BondingError::BufferTooSmall;
    } else {
        std::memcpy(buffer.data(), payload.data(), n);
        error.clear();
    }
    payload.clear();
    (void)shared_->returned.push(payload);
    return error ? 0 : n;
}

}  // namespace pellora::bonding
