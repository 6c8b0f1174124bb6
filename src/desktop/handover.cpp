#include "desktop/handover.hpp"

#include "json/document.hpp"
#include "logging/log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <thread>

namespace pellora::desktop {
namespace {

const logging::Logger log{"desktop"};

// A handful of links fits many times over; anything bigger is not a delivery.
constexpr std::size_t max_delivery_bytes = 64 * 1024;
constexpr std::string_view acknowledgement = "ok\n";
constexpr timeval exchange_timeout{5, 0};

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

struct SocketAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

std::optional<SocketAddress> socket_address(const std::string& path) {
    SocketAddress a;
    a.address.sun_family = AF_UNIX;
    if (path.empty() || path.size() + 1 > sizeof(a.address.sun_path)) return std::nullopt;
    std::memcpy(a.address.sun_path, path.data(), path.size());
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return a;
}

bool someone_listens(const SocketAddress& address) {
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) return true;
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) return true;
    return errno != ECONNREFUSED;
}

std::optional<uid_t> peer_uid(int fd) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
    return credentials.uid;
}

void set_timeouts(int fd) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &exchange_timeout, sizeof(exchange_timeout));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &exchange_timeout, sizeof(exchange_timeout));
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Everything up to end of stream, or nullopt past `limit` bytes, on a timeout or an error.
std::optional<std::string> receive_all(int fd, std::size_t limit) {
    std::string data;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return data;
        data.append(chunk, static_cast<std::size_t>(n));
        if (data.size() > limit) return std::nullopt;
    }
}

std::optional<std::vector<std::string>> parse_delivery(const std::string& text) {
    const auto parsed = json::Document::parse(text);
    if (!parsed || !parsed->root().is_array()) return std::nullopt;
    std::vector<std::string> urls;
    for (const auto& item : parsed->root()) {
        if (!item.is_string()) return std::nullopt;
        urls.push_back(item.get<std::string>());
    }
    return urls;
}

bool is_deep_link(std::string_view argument) {
    constexpr std::string_view scheme = "pellora:";
    if (argument.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(argument[i])) != scheme[i]) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> deep_link_arguments(const std::vector<std::string>& arguments) {
    std::vector<std::string> links;
    for (const auto& argument : arguments) {
        if (is_deep_link(argument)) links.push_back(argument);
    }
    return links;
}

std::optional<std::string> private_instance_socket(const std::string& runtime_dir, uid_t uid) {
    struct stat status{};
    if (runtime_dir.empty() || runtime_dir.front() != '/') return std::nullopt;
    if (::lstat(runtime_dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
    if (status.st_uid != uid || (status.st_mode & 077) != 0) return std::nullopt;
    return runtime_dir + "/" + std::string(instance_socket_name);
}

HandoverOutcome hand_over(const std::vector<std::string>& urls, const std::string& socket_path, uid_t instance_uid) {
    const auto address = socket_address(socket_path);
    if (!address) return HandoverOutcome::NoInstance;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return HandoverOutcome::NoInstance;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0) {
        return HandoverOutcome::NoInstance;
    }
    // The links carry sign-in codes: they go to the desktop user's own instance (or root's) only.
    const auto listener = peer_uid(fd.get());
    if (!listener || (*listener != instance_uid && *listener != uid_t{0})) return HandoverOutcome::Refused;
    set_timeouts(fd.get());
    if (!send_all(fd.get(), nlohmann::json(urls).dump()) || ::shutdown(fd.get(), SHUT_WR) != 0) {
        return HandoverOutcome::Refused;
    }
    const auto reply = receive_all(fd.get(), acknowledgement.size());
    return reply == acknowledgement ? HandoverOutcome::Delivered : HandoverOutcome::Refused;
}

struct HandoverReceiver::Listener {
    Fd socket;
    Fd stop_signal;
    uid_t desktop_uid = 0;
    std::string path;  // set once bound: the file is ours to remove
    std::thread thread;

    ~Listener() {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(stop_signal.get(), &one, sizeof(one));
            thread.join();
        }
        if (!path.empty()) ::unlink(path.c_str());
    }

    void serve(const Delivery& on_delivery) const {
        pollfd watched[2] = {{socket.get(), POLLIN, 0}, {stop_signal.get(), POLLIN, 0}};
        for (;;) {
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR) continue;
                log.error("Deep-link listener stopped", {{"error", std::strerror(errno)}});
                return;
            }
            if (watched[1].revents != 0) return;
            if (watched[0].revents == 0) continue;
            Fd connection(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) continue;
            if (auto urls = take_delivery(connection.get())) on_delivery(std::move(*urls));
        }
    }

    std::optional<std::vector<std::string>> take_delivery(int fd) const {
        const auto uid = peer_uid(fd);
        if (!uid || (*uid != 0 && *uid != desktop_uid)) {
            log.warn("Refused a deep-link hand-over from another user", {{"uid", uid ? static_cast<long>(*uid) : -1L}});
            return std::nullopt;
        }
        set_timeouts(fd);
        const auto text = receive_all(fd, max_delivery_bytes);
        auto urls = text ? parse_delivery(*text) : std::nullopt;
        if (!urls) {
            log.warn("Ignored a malformed deep-link hand-over");
            return std::nullopt;
        }
        send_all(fd, acknowledgement);
        return urls;
    }
};

HandoverReceiver::HandoverReceiver(std::unique_ptr<Listener> listener) : listener_(std::move(listener)) {}
HandoverReceiver::HandoverReceiver(HandoverReceiver&&) noexcept = default;
HandoverReceiver& HandoverReceiver::operator=(HandoverReceiver&&) noexcept = default;
HandoverReceiver::~HandoverReceiver() = default;

boost::system::result<HandoverReceiver, InstanceSocketError> HandoverReceiver::bind(uid_t desktop_uid,
                                                                                   const std::string& socket_path) {
    const auto address = socket_address(socket_path);
    if (!address) return InstanceSocketError{false, "Invalid instance socket name"};
    auto listener = std::make_unique<Listener>();
    listener->desktop_uid = desktop_uid;
    listener->socket = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    listener->stop_signal = Fd(::eventfd(0, EFD_CLOEXEC));
    if (!listener->socket || !listener->stop_signal) return InstanceSocketError{false, std::strerror(errno)};
    const auto* raw = reinterpret_cast<const sockaddr*>(&address->address);
    if (::bind(listener->socket.get(), raw, address->length) != 0) {
        int error = errno;
        // A crashed instance leaves its socket file behind; nobody answering on it means it is stale.
        if (error == EADDRINUSE && !someone_listens(*address) && ::unlink(socket_path.c_str()) == 0) {
            error = ::bind(listener->socket.get(), raw, address->length) == 0 ? 0 : errno;
        }
        if (error != 0) return InstanceSocketError{error == EADDRINUSE, std::strerror(error)};
    }
    listener->path = socket_path;
    if (::listen(listener->socket.get(), 8) != 0) return InstanceSocketError{false, std::strerror(errno)};
    return HandoverReceiver(std::move(listener));
}

void HandoverReceiver::start(Delivery on_delivery) {
    if (!listener_ || listener_->thread.joinable()) return;
    Listener* listener = listener_.get();
    listener->thread = std::thread([listener, deliver = std::move(on_delivery)] { listener->serve(deliver); });
}

}  // namespace pellora::desktop
