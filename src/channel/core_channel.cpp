#include "channel/core_channel.hpp"

#include "channel/channel_wire.hpp"
#include "logging/log.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>

namespace pellora::channel {
namespace {

const logging::Logger log{"channel"};

// Answers are bounded by max_in_flight instead.
constexpr std::size_t no_backlog_limit = std::numeric_limits<std::size_t>::max();
// How often a full channel looks whether the window's end has gone.
constexpr std::chrono::milliseconds hang_up_check{100};

bool peer_hung_up(int fd) {
    pollfd hang_up{fd, POLLRDHUP, 0};
    return ::poll(&hang_up, 1, 0) > 0 && (hang_up.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

std::shared_ptr<CoreChannel> CoreChannel::adopt(int fd) { return std::shared_ptr<CoreChannel>(new CoreChannel(fd)); }

CoreChannel::~CoreChannel() {
    writer_.stop();
    ::close(fd_);
}

void CoreChannel::emit(std::string_view event, nlohmann::json payload) {
    if (writer_.post(event_line(event, payload), max_event_backlog) != LineWriter::Posted::queued) {
        log.debug("Event not sent", {{"event", event}});
    }
}

bool CoreChannel::send_ready() {
    return writer_.post(std::string(ready_line), no_backlog_limit) == LineWriter::Posted::queued;
}

void CoreChannel::send_answer(std::uint64_t id, const commands::CommandAnswer& answer) {
    auto line = answer_line(id, answer);
    // The window would end the channel on a longer line.
    if (line.size() > max_line_bytes) {
        log.warn("An answer too long for the channel was replaced by an error");
        line = answer_line(id, commands::CommandAnswer::failure("The answer is too long for the channel"));
    }
    // The writer runs its callbacks before its thread ends, and that is before this object goes.
    if (writer_.post(std::move(line), no_backlog_limit, [this] { answered(); }) != LineWriter::Posted::queued) {
        answered();
    }
}

bool CoreChannel::wait_for_room() {
    std::unique_lock lock(flight_mutex_);
    while (!room_.wait_for(lock, hang_up_check, [&] { return stopped_ || in_flight_ < max_in_flight; })) {
        lock.unlock();
        if (peer_hung_up(fd_)) return false;
        lock.lock();
    }
    if (stopped_) return false;
    ++in_flight_;
    return true;
}

void CoreChannel::answered() {
    std::lock_guard lock(flight_mutex_);
    --in_flight_;
    room_.notify_all();
}

void CoreChannel::serve(const commands::CommandDispatcher& commands) {
    LineReader reader(fd_);
    while (wait_for_room()) {
        auto line = reader.next();
        if (!line) break;
        auto request = parse_request(*line);
        if (!request) {
            log.warn("Ignored a malformed request from the window process");
            answered();
            continue;
        }
        commands.dispatch(std::move(request->command), std::move(request->args),
                          [self = shared_from_this(), id = request->id](commands::CommandAnswer answer) {
                              self->send_answer(id, answer);
                          });
    }
    // Nothing more is read: the window's writes fail from here on instead of filling the socket.
    stop_reading();
}

void CoreChannel::stop_reading() {
    {
        std::lock_guard lock(flight_mutex_);
        stopped_ = true;
        room_.notify_all();
    }
    ::shutdown(fd_, SHUT_RD);
}

void CoreChannel::close(std::chrono::milliseconds grace) {
    stop_reading();
    writer_.stop(grace);
    ::shutdown(fd_, SHUT_WR);
}

}  // namespace pellora::channel
