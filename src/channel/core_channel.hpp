#pragma once

#include "channel/line_writer.hpp"
#include "commands/command_registry.hpp"
#include "commands/events.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

// The core's end of the channel: the command table served to the window process, and the core's
// events sent back to it. The other end is not trusted: every line is checked before it is served.
namespace pellora::channel {

class CoreChannel final : public commands::EventSink, public std::enable_shared_from_this<CoreChannel> {
public:
    // Takes `fd`, a connected stream socket.
    static std::shared_ptr<CoreChannel> adopt(int fd);
    ~CoreChannel() override;
    CoreChannel(const CoreChannel&) = delete;
    CoreChannel& operator=(const CoreChannel&) = delete;

    // Any thread, never blocks. Dropped when the window's end is gone or has fallen behind by
    // max_event_backlog bytes.
    void emit(std::string_view event, nlohmann::json payload) override;
    bool send_ready();

    // Serves requests until the window process closes its end, the stream breaks or a line is too
    // long; blocks the calling thread. Answers may still go out after it returns.
    void serve(const commands::CommandDispatcher& commands);
    // Makes serve() return (from any thread); answers and events still go out.
    void stop_reading();
    // Stops reading; what is queued may go out for up to `grace`, then the window's end hears the end.
    void close(std::chrono::milliseconds grace);

    // Requests served at once, their answers' writing included; past this the channel is not read
    // until one is answered, but its end is still noticed.
    static constexpr std::size_t max_in_flight = 256;
    static constexpr std::size_t max_event_backlog = 4 * 1024 * 1024;

private:
    explicit CoreChannel(int fd) : fd_(fd), writer_(fd) {}
    // False once reading has stopped or the window's end is gone.
    bool wait_for_room();
    void answered();
    void send_answer(std::uint64_t id, const commands::CommandAnswer& answer);

    int fd_;
    LineWriter writer_;
    std::mutex flight_mutex_;  // guards the two fields below
    std::condition_variable room_;
    std::size_t in_flight_ = 0;
    bool stopped_ = false;
};

}  // namespace pellora::channel
