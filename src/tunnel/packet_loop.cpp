#include "tunnel/packet_loop.hpp"

#include "logging/log.hpp"
#include "tunnel/repeat_throttle.hpp"
#include "tunnel/wireguard/session.hpp"

#include <openssl/crypto.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

namespace pellora::tunnel {
namespace {

const logging::Logger log{"tunnel"};

constexpr std::size_t buffer_size = 65536;
// Packets served from one ready source before the others get their turn.
constexpr std::size_t batch_per_source = 64;

enum Source : std::size_t { StopSource, TunSource, NetworkSource, TimerSource, source_count };

bool would_block(const std::error_code& error) {
    return error == std::errc::resource_unavailable_try_again || error == std::errc::operation_would_block;
}

// The socket itself is gone (destroyed by `ss -K`, disconnected, closed), unlike the transient
// errors a relay restart causes (ICMP unreachable): retrying can never succeed.
bool transport_lost(const std::error_code& error) {
    return error == std::errc::connection_aborted || error == std::errc::destination_address_required ||
           error == std::errc::not_connected || error == std::errc::bad_file_descriptor ||
           error == std::errc::not_a_socket;
}

constexpr const char* relay_connection_closed = "Relay connection closed";

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A hang-up is final (a socket shut down, a device gone); errors such as ICMP unreachable are not.
std::string closed_source(const std::array<epoll_event, source_count>& events, int count) {
    for (int i = 0; i < count; ++i) {
        const auto& event = events[static_cast<std::size_t>(i)];
        if ((event.events & EPOLLHUP) == 0) continue;
        const char* text = event.data.u64 == NetworkSource ? relay_connection_closed
                           : event.data.u64 == TunSource   ? "TUN device closed"
                                                           : nullptr;
        if (text) {
            log.error(text);
            return text;
        }
    }
    return {};
}

class PacketLoop {
public:
    explicit PacketLoop(PacketLoopParts& parts) : parts_(parts) {}

    // Why the loop ended, or "" once stopped normally.
    std::string run();

private:
    std::string start();
    bool send_all(const wireguard::Outcome& outcome, const char* warn_text, RepeatThrottle* throttle = nullptr);
    void serve_tun();
    void serve_network();
    void serve_datagram(std::span<const std::uint8_t> datagram);
    void serve_timer();
    void report_running();
    bool warn_in_full(RepeatThrottle& throttle, std::string_view label);
    void report_repeats(RepeatThrottle& throttle, std::string_view label);

    PacketLoopParts& parts_;
    bool transport_lost_ = false;
    std::string gave_up_;  // why the connection carries nothing, once that has lasted too long
    RelayAnswers relay_answers_;
    wireguard::SystemClock clock_;
    std::unique_ptr<wireguard::Session> session_;
    std::vector<std::uint8_t> read_buffer_ = std::vector<std::uint8_t>(buffer_size);
    ReceiveBatch receive_batch_;
    std::vector<std::uint8_t> output_buffer_ = std::vector<std::uint8_t>(buffer_size);
    // Anyone on the path can send undecryptable datagrams or provoke receive errors.
    RepeatThrottle decapsulate_warnings_;
    RepeatThrottle receive_warnings_;
    RepeatThrottle reply_send_warnings_;  // each datagram from outside may ask for a reply
};

constexpr std::string_view decapsulate_label = "Decapsulate error";
constexpr std::string_view receive_label = "UDP recv error";
constexpr std::string_view send_label = "UDP send error";

void PacketLoop::report_repeats(RepeatThrottle& throttle, std::string_view label) {
    if (const auto repeats = throttle.take_repeats(clock_.now()))
        log.warn(fmt::format("{} repeated {} times", label, repeats));
}

// The caller writes the full line only when told to, so a flood costs no formatting either.
bool PacketLoop::warn_in_full(RepeatThrottle& throttle, std::string_view label) {
    report_repeats(throttle, label);
    return throttle.occurred(clock_.now());
}

std::string PacketLoop::start() {
    wireguard::SessionConfig config;
    config.private_key = parts_.private_key.bytes();
    config.peer_public_key = parts_.peer_public_key;
    auto session = wireguard::Session::create(config, clock_);
    OPENSSL_cleanse(config.private_key.data(), config.private_key.size());
    parts_.private_key = {};
    if (!session) {
        const std::string text = "Failed to create WireGuard tunnel: " + session.error().message();
        log.error(text);
        return text;
    }
    session_ = std::move(*session);

    const auto initiation = session_->format_handshake_initiation(output_buffer_);
    for (const auto datagram : initiation.datagrams()) {
        std::error_code error;
        relay_answers_.sent(datagram, clock_.now());
        parts_.transport->send(datagram, error);
        if (error) {
            const std::string text = fmt::format("Failed to send handshake: {}", error.message());
            log.error(text);
            return text;
        }
    }
    return {};
}

bool PacketLoop::send_all(const wireguard::Outcome& outcome, const char* warn_text, RepeatThrottle* throttle) {
    bool all_sent = true;
    for (const auto datagram : outcome.datagrams()) {
        std::error_code error;
        // A datagram that could not go out is not answered either.
        relay_answers_.sent(datagram, clock_.now());
        parts_.transport->send(datagram, error);
        if (error) {
            if (!throttle || warn_in_full(*throttle, send_label))
                log.warn(fmt::format(fmt::runtime(warn_text), error.message()));
            transport_lost_ = transport_lost_ || transport_lost(error);
            all_sent = false;
        }
    }
    return all_sent;
}

void PacketLoop::serve_tun() {
    for (std::size_t served = 0; served < batch_per_source; ++served) {
        std::error_code error;
        const std::size_t n = parts_.tun->read(read_buffer_, error);
        if (error) {
            if (!would_block(error)) log.warn(fmt::format("TUN read error: {}", error.message()));
            return;
        }
        if (n == 0) continue;
        const std::span<const std::uint8_t> packet(read_buffer_.data(), n);
        if (parts_.dns_filter) {
            if (auto reply = parts_.dns_filter->process_packet(packet)) {
                parts_.tun->write(*reply, error);
                if (error) log.warn(fmt::format("TUN write (DNS block) error: {}", error.message()));
                continue;
            }
        }
        const auto outcome = session_->encapsulate(packet, output_buffer_);
        if (outcome.kind() == wireguard::Outcome::Kind::Error) {
            log.warn(fmt::format("Encapsulate error: {}", wireguard::error_kind_name(outcome.error_kind())));
        } else if (outcome.kind() == wireguard::Outcome::Kind::WriteToNetwork) {
            if (send_all(outcome, "UDP send error: {}")) {
                parts_.counters->bytes_tx.fetch_add(n, std::memory_order_relaxed);
            }
        }
    }
}

void PacketLoop::serve_network() {
    for (std::size_t served = 0; served < batch_per_source;) {
        std::error_code error;
        const std::size_t count = parts_.transport->recv_batch(receive_batch_, error);
        if (error) {
            if (!would_block(error) && warn_in_full(receive_warnings_, receive_label))
                log.warn(fmt::format("{}: {}", receive_label, error.message()));
            transport_lost_ = transport_lost_ || transport_lost(error);
            return;
        }
        for (std::size_t i = 0; i < count; ++i) serve_datagram(receive_batch_.datagram(i));
        served += count;
    }
}

// The socket is connected, so the kernel has already refused every sender but the relay's address
// and port: the session is given no source.
void PacketLoop::serve_datagram(std::span<const std::uint8_t> datagram) {
    if (datagram.empty()) return;
    const auto outcome = session_->decapsulate(datagram, output_buffer_);
    if (outcome.kind() != wireguard::Outcome::Kind::Error) relay_answers_.accepted(datagram);
    switch (outcome.kind()) {
        case wireguard::Outcome::Kind::Done:
            break;
        case wireguard::Outcome::Kind::Error:
            if (warn_in_full(decapsulate_warnings_, decapsulate_label))
                log.warn(fmt::format("{}: {}", decapsulate_label, wireguard::error_kind_name(outcome.error_kind())));
            break;
        case wireguard::Outcome::Kind::WriteToNetwork:
            send_all(outcome, "UDP send error: {}", &reply_send_warnings_);
            break;
        case wireguard::Outcome::Kind::WriteToTunnelV4:
        case wireguard::Outcome::Kind::WriteToTunnelV6: {
            std::error_code error;
            parts_.tun->write(outcome.packet(), error);
            if (error) {
                log.warn(fmt::format("TUN write error: {}", error.message()));
            } else {
                parts_.counters->bytes_rx.fetch_add(outcome.packet().size(), std::memory_order_relaxed);
            }
            break;
        }
    }
}

void PacketLoop::serve_timer() {
    report_repeats(decapsulate_warnings_, decapsulate_label);
    report_repeats(receive_warnings_, receive_label);
    report_repeats(reply_send_warnings_, send_label);
    const auto outcome = session_->update_timers(output_buffer_);
    if (outcome.kind() == wireguard::Outcome::Kind::Error) {
        log.warn(fmt::format("Timer error: {}", wireguard::error_kind_name(outcome.error_kind())));
    } else {
        send_all(outcome, "Timer UDP send error: {}");
    }
    const auto now = clock_.now();
    if (const auto failure = parts_.transport->lasting_failure(now, parts_.liveness)) {
        gave_up_ = *failure;
    } else if (relay_answers_.overdue(now, parts_.liveness.relay_answer)) {
        gave_up_ = no_answer_from_relay;
    }
}

void PacketLoop::report_running() {
    if (parts_.status) parts_.status->set(LoopStatus{LoopStatus::Phase::Running, {}});
}

std::string PacketLoop::run() {
    if (auto failure = start(); !failure.empty()) return failure;

    Descriptor epoll(::epoll_create1(EPOLL_CLOEXEC));
    Descriptor timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    const itimerspec period{{0, 250'000'000}, {0, 1}};  // first tick at once
    ::timerfd_settime(timer.get(), 0, &period, nullptr);
    const std::array<int, source_count> fds{parts_.stop->native_handle(), parts_.tun->native_handle(),
                                            parts_.transport->native_handle(), timer.get()};
    for (std::size_t source = 0; source < source_count; ++source) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = source;
        if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fds[source], &event) != 0) {
            const std::string text = fmt::format("Failed to watch tunnel descriptors: {}", std::strerror(errno));
            log.error(text);
            return text;
        }
    }
    report_running();

    // Ready sources are served from a different starting point each round so none has priority.
    std::minstd_rand rotation{std::random_device{}()};
    std::array<epoll_event, source_count> events{};
    for (;;) {
        const int count = ::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), -1);
        if (count < 0) {
            if (errno == EINTR) continue;
            const std::string text = fmt::format("Tunnel wait failed: {}", std::strerror(errno));
            log.error(text);
            return text;
        }
        std::array<bool, source_count> ready{};
        for (int i = 0; i < count; ++i) ready[events[static_cast<std::size_t>(i)].data.u64] = true;
        if (auto closed = closed_source(events, count); !closed.empty()) return closed;
        const std::size_t first = rotation() % source_count;
        for (std::size_t k = 0; k < source_count; ++k) {
            const std::size_t source = (first + k) % source_count;
            if (!ready[source]) continue;
            switch (source) {
                case StopSource:
                    parts_.stop->consume_wakeup();
                    if (parts_.stop->value()) {
                        log.info("Tunnel shutdown signal received");
                        log.info("Tunnel loop exited");
                        return {};
                    }
                    break;
                case TunSource: serve_tun(); break;
                case NetworkSource: serve_network(); break;
                case TimerSource: {
                    std::uint64_t expirations = 0;
                    (void)!::read(timer.get(), &expirations, sizeof(expirations));
                    serve_timer();
                    break;
                }
            }
        }
        if (transport_lost_) {
            log.error(relay_connection_closed);
            return relay_connection_closed;
        }
        if (!gave_up_.empty()) {
            log.error(gave_up_);
            return gave_up_;
        }
    }
}

}  // namespace

StopSignal::StopSignal() : event_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (event_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

StopSignal::~StopSignal() { ::close(event_fd_); }

void StopSignal::set(bool stop) {
    value_.store(stop, std::memory_order_release);
    const std::uint64_t one = 1;
    (void)!::write(event_fd_, &one, sizeof(one));
}

void StopSignal::consume_wakeup() {
    std::uint64_t count = 0;
    (void)!::read(event_fd_, &count, sizeof(count));
}

void run_tunnel(PacketLoopParts parts) {
    std::string failure;
    {
        PacketLoop loop(parts);
        failure = loop.run();
    }
    auto status = std::move(parts.status);
    // Session and buffers are gone; now the transport and the device, which removes pellora0.
    parts.transport.reset();
    parts.tun.reset();
    if (status) status->set(LoopStatus{LoopStatus::Phase::Ended, std::move(failure)});
}

TunnelThread::TunnelThread(PacketLoopParts parts) {
    std::promise<void> done;
    done_ = done.get_future();
    thread_ = std::thread([parts = std::move(parts), done = std::move(done)]() mutable {
        run_tunnel(std::move(parts));
        done.set_value();
    });
}

TunnelThread::~TunnelThread() { (void)finish(default_finish_limit); }

bool TunnelThread::ended() const {
    return done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

bool TunnelThread::finish(std::chrono::milliseconds limit) {
    if (!thread_.joinable()) return true;
    if (done_.wait_for(limit) != std::future_status::ready) {
        log.warn("Tunnel loop did not end in time");
        thread_.detach();
        return false;
    }
    thread_.join();
    return true;
}

}  // namespace pellora::tunnel
