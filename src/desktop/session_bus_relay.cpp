#include "desktop/session_bus_relay.hpp"

#include "desktop/core_environment.hpp"
#include "logging/log.hpp"
#include "runtime/child_exec.hpp"

#include <fmt/format.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

namespace pellora::desktop {
namespace {

const logging::Logger log{"desktop"};

// Each handshake step and the user-side connect must answer within this; GIO waits on it.
constexpr int step_timeout_ms = 5000;
constexpr std::size_t longest_handshake_line = 1024;
constexpr int most_handshake_lines = 16;
constexpr std::size_t relay_buffer_size = 64 * 1024;
// GIO keeps one connection; a few more cover a reconnect racing the old one's end.
constexpr std::size_t most_relayed = 8;

using Descriptor = runtime::detail::UniqueFd;

bool wait_for(int fd, short events, int timeout_ms) {
    pollfd entry{fd, events, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    return ready == 1 && (entry.revents & events) != 0;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        if (!wait_for(fd, POLLOUT, step_timeout_ms)) return false;
        const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// The hex form of the uid's decimal text, as the EXTERNAL mechanism sends it.
std::string external_identity(uid_t uid) {
    std::string hex;
    for (char digit : std::to_string(uid)) hex += fmt::format("{:02x}", static_cast<unsigned char>(digit));
    return hex;
}

// One descriptor with a few bytes beside it, over a unix socket.
struct DescriptorMessage {
    explicit DescriptorMessage(char* bytes, std::size_t size) : data{bytes, size} {
        header.msg_iov = &data;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
    }
    iovec data;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};
};

// After fork in a process with threads: system calls only, nothing that allocates or locks.
[[noreturn]] void connect_in_child(const sockaddr_un& bus, const std::string& auth, const std::vector<gid_t>& groups,
                                   uid_t uid, gid_t gid, int back) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
        ::_exit(10);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&bus), sizeof bus) != 0) ::_exit(11);
    if (::write(fd, auth.data(), auth.size()) != static_cast<ssize_t>(auth.size())) ::_exit(12);
    char line[512];
    std::size_t length = 0;
    for (;;) {
        if (length == sizeof line || ::read(fd, line + length, 1) != 1) ::_exit(13);
        ++length;
        if (length >= 2 && line[length - 2] == '\r' && line[length - 1] == '\n') break;
    }
    if (length < 5 || std::memcmp(line, "OK ", 3) != 0) ::_exit(14);
    if (::write(fd, "BEGIN\r\n", 7) != 7) ::_exit(15);

    DescriptorMessage message(line + 3, length - 5);  // the bus's GUID beside the socket
    cmsghdr* header = CMSG_FIRSTHDR(&message.header);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    ::_exit(::sendmsg(back, &message.header, MSG_NOSIGNAL) > 0 ? 0 : 16);
}

struct UserConnection {
    Descriptor socket;
    std::string guid;
};

std::string child_failure(int status) {
    if (!WIFEXITED(status)) return "the connecting child did not finish";
    switch (WEXITSTATUS(status)) {
        case 10: return "cannot become the desktop user";
        case 11: return "no bus in the user's runtime directory";
        case 14: return "the bus refused the user";
        default: return "the bus ended the handshake";
    }
}

// The user's bus, reached and authenticated as the user; the parent only receives the socket.
std::optional<UserConnection> connect_as_user(const std::string& bus_path, uid_t uid, gid_t gid,
                                              const std::vector<gid_t>& groups, std::string& why) {
    sockaddr_un bus{};
    bus.sun_family = AF_UNIX;
    if (bus_path.size() >= sizeof bus.sun_path) {
        why = "the bus path is too long";
        return std::nullopt;
    }
    std::memcpy(bus.sun_path, bus_path.c_str(), bus_path.size() + 1);
    const std::string auth = std::string(1, '\0') + "AUTH EXTERNAL " + external_identity(uid) + "\r\n";
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    Descriptor ours(pair[0]);
    Descriptor theirs(pair[1]);
    const pid_t child = ::fork();
    if (child < 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    if (child == 0) connect_in_child(bus, auth, groups, uid, gid, theirs.get());
    theirs.reset();

    std::optional<UserConnection> result;
    if (wait_for(ours.get(), POLLIN, step_timeout_ms)) {
        char guid[256];
        DescriptorMessage message(guid, sizeof guid);
        const ssize_t received = ::recvmsg(ours.get(), &message.header, MSG_CMSG_CLOEXEC);
        const cmsghdr* header = received > 0 ? CMSG_FIRSTHDR(&message.header) : nullptr;
        if (header != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
            result = UserConnection{Descriptor(fd), std::string(guid, static_cast<std::size_t>(received))};
        }
    }
    if (!result) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!result) why = child_failure(status);
    return result;
}

std::optional<std::string> read_line(int fd, std::string& pending) {
    for (;;) {
        if (const auto end = pending.find("\r\n"); end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 2);
            return line;
        }
        if (pending.size() > longest_handshake_line || !wait_for(fd, POLLIN, step_timeout_ms)) return std::nullopt;
        char chunk[512];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        pending.append(chunk, static_cast<std::size_t>(got));
    }
}

// The server side of the handshake toward GIO: EXTERNAL accepted (the socket's directory and the
// peer check already say it is this process), no descriptor passing. Whatever GIO sent after BEGIN
// is left in `pending` for the bus.
bool serve_handshake(int client, const std::string& guid, std::string& pending) {
    if (!wait_for(client, POLLIN, step_timeout_ms)) return false;
    char nul = 1;
    if (::recv(client, &nul, 1, 0) != 1 || nul != '\0') return false;
    const std::string ok = "OK " + guid + "\r\n";
    for (int lines = 0; lines < most_handshake_lines; ++lines) {
        const auto line = read_line(client, pending);
        if (!line) return false;
        std::string answer;
        if (*line == "BEGIN") return true;
        if (*line == "AUTH EXTERNAL") {
            answer = "DATA\r\n";
        } else if (line->starts_with("AUTH EXTERNAL ") || line->starts_with("DATA")) {
            answer = ok;
        } else if (line->starts_with("AUTH") || *line == "CANCEL") {
            answer = "REJECTED EXTERNAL\r\n";
        } else {
            answer = "ERROR\r\n";  // NEGOTIATE_UNIX_FD among others: descriptors are not passed
        }
        if (!write_all(client, answer)) return false;
    }
    return false;
}

bool is_this_process(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid == ::getpid() && peer.uid == 0;
}

// One direction of a relayed connection.
struct Flow {
    std::unique_ptr<std::array<char, relay_buffer_size>> buffer = std::make_unique<std::array<char, relay_buffer_size>>();
    std::size_t start = 0;
    std::size_t end = 0;
    bool empty() const { return start == end; }
};

// Moves what `from` has into `flow` when it is empty, then as much of it as `to` takes.
bool pump(int from, int to, Flow& flow, short from_events, short to_events) {
    if (flow.empty() && (from_events & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t got = ::recv(from, flow.buffer->data(), flow.buffer->size(), MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return false;
        if (got > 0) {
            flow.start = 0;
            flow.end = static_cast<std::size_t>(got);
        }
    }
    if (!flow.empty() && (to_events & POLLOUT) != 0) {
        const ssize_t sent = ::send(to, flow.buffer->data() + flow.start, flow.end - flow.start, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (sent > 0) flow.start += static_cast<std::size_t>(sent);
    }
    return true;
}

}  // namespace

struct SessionBusRelay::Relayed {
    Descriptor client;
    Descriptor bus;
    Flow to_bus;
    Flow to_client;
};

Result<std::unique_ptr<SessionBusRelay>> SessionBusRelay::start(const DesktopUser& user) {
    char pattern[] = "/tmp/pellora-bus-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return AppError::other(fmt::format("Cannot make the session-bus relay's directory: {}", std::strerror(errno)));
    }
    std::string directory = pattern;
    const std::string path = directory + "/bus";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    Descriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    Descriptor stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (listener.get() < 0 || stop.get() < 0 ||
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 8) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        ::rmdir(directory.c_str());
        return AppError::other(fmt::format("Cannot open the session-bus relay: {}", std::strerror(error)));
    }
    Target target{user.uid, user.gid, user.groups, user.runtime_dir + "/bus"};
    return std::unique_ptr<SessionBusRelay>(
        new SessionBusRelay(std::move(target), std::move(directory), listener.release(), stop.release()));
}

SessionBusRelay::SessionBusRelay(Target target, std::string directory, int listener, int stop_event)
    : target_(std::move(target)), directory_(std::move(directory)), listener_(listener), stop_event_(stop_event) {
    thread_ = std::thread([this] { run(); });
}

SessionBusRelay::~SessionBusRelay() {
    const std::uint64_t one = 1;
    (void)!::write(stop_event_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    ::close(stop_event_);
    ::unlink((directory_ + "/bus").c_str());
    ::rmdir(directory_.c_str());
}

std::string SessionBusRelay::address() const { return "unix:path=" + directory_ + "/bus"; }

void SessionBusRelay::run() {
    std::vector<Relayed> relayed;
    std::vector<pollfd> watched;
    for (;;) {
        watched.assign({{stop_event_, POLLIN, 0}, {listener_, POLLIN, 0}});
        for (const auto& r : relayed) {
            watched.push_back({r.client.get(), static_cast<short>(r.to_bus.empty() ? POLLIN : 0), 0});
            watched.push_back({r.bus.get(), static_cast<short>(r.to_client.empty() ? POLLIN : 0), 0});
            if (!r.to_bus.empty()) watched.back().events |= POLLOUT;
            if (!r.to_client.empty()) watched[watched.size() - 2].events |= POLLOUT;
        }
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            log.error("Session-bus relay stopped", {{"error", std::strerror(errno)}});
            return;
        }
        if (watched[0].revents != 0) return;
        for (std::size_t i = 0; i < relayed.size(); ++i) {
            auto& r = relayed[i];
            const short client_events = watched[2 + 2 * i].revents;
            const short bus_events = watched[3 + 2 * i].revents;
            const bool alive = pump(r.client.get(), r.bus.get(), r.to_bus, client_events, bus_events) &&
                               pump(r.bus.get(), r.client.get(), r.to_client, bus_events, client_events) &&
                               ((client_events | bus_events) & (POLLHUP | POLLERR | POLLNVAL)) == 0;
            // Either end gone ends both: GIO then sees its connection close and connects anew.
            if (!alive) r.client.reset();
        }
        std::erase_if(relayed, [](const Relayed& r) { return r.client.get() < 0; });
        if ((watched[1].revents & POLLIN) != 0) accept_one(relayed);
    }
}

void SessionBusRelay::accept_one(std::vector<Relayed>& relayed) {
    Descriptor client(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() < 0) return;
    if (!is_this_process(client.get()) || relayed.size() >= most_relayed) return;
    std::string why;
    auto user = connect_as_user(target_.bus_path, target_.uid, target_.gid, target_.groups, why);
    if (!user) {
        log.warn("Cannot reach the desktop user's session bus", {{"reason", why}, {"bus", target_.bus_path}});
        return;
    }
    std::string pending;
    if (!serve_handshake(client.get(), user->guid, pending)) return;
    if (!pending.empty() && !write_all(user->socket.get(), pending)) return;
    relayed.push_back(Relayed{std::move(client), std::move(user->socket), {}, {}});
}

}  // namespace pellora::desktop
