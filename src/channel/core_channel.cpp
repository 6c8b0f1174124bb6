#include "channel/core_channel.hpp"

#include "channel/channel_wire.hpp"
#include "logging/log.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace pellora::channel {
namespace {

const logging::Logger log{"channel"};

}  // namespace

std::shared_ptr<CoreChannel> CoreChannel::adopt(int fd) { return std::shared_ptr<CoreChannel>(new CoreChannel(fd)); }

CoreChannel::~CoreChannel() { ::close(fd_); }

bool CoreChannel::send(std::string_view line) {
    std::lock_guard lock(write_mutex_);
    return send_line(fd_, line);
}

void CoreChannel::emit(std::string_view event, nlohmann::json payload) {
    if (!send(event_line(event, payload))) log.debug("Event not sent", {{"event", event}});
}

bool CoreChannel::send_ready() { return send(ready_line); }

bool CoreChannel::wait_for_room() {
    std::unique_lock lock(flight_mutex_);
    room_.wait(lock, [&] { return stopped_ || in_flight_ < max_in_flight; });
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
                              if (!self->send(answer_line(id, answer))) log.debug("Answer not sent");
                              self->answered();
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

}  // namespace pellora::channel
