#pragma once

#include "channel/channel_wire.hpp"
#include "channel/line_writer.hpp"
#include "commands/command_registry.hpp"
#include "commands/events.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

// The window process's end of the channel: the page's commands go to the root core through a writer
// thread, its answers and events come back on a reader thread; neither makes a caller wait.
namespace pellora::channel {

class CoreClient final : public commands::CommandDispatcher {
public:
    struct Handlers {
        std::shared_ptr<commands::EventSink> events;
        // Once, on the reader thread, when the core's end is gone.
        std::function<void()> on_closed;
    };

    // Takes `fd`, a connected stream socket.
    explicit CoreClient(int fd);
    // Closes the channel, joins the reader; replies still outstanding are answered with a failure.
    ~CoreClient() override;
    CoreClient(const CoreClient&) = delete;
    CoreClient& operator=(const CoreClient&) = delete;

    // Blocks until the core reports that it serves; false when the channel ended first.
    bool wait_until_ready();
    // Starts the reader and writer threads. Call once, after wait_until_ready().
    void start(Handlers handlers);

    // Any thread, never blocks; `reply` runs exactly once: on the reader thread, or at once when the
    // core is gone or max_outstanding requests already wait for it.
    void dispatch(std::string name, nlohmann::json args, Reply reply) const override;
    // The page's arguments as parsed, repeated keys included, for the core to judge.
    void dispatch(std::string name, json::Document args, Reply reply) const override;

    // Ends our side: the core sees the channel close and shuts down. Replies may still arrive.
    void close_channel();

    static constexpr std::size_t max_outstanding = 1024;

private:
    void read_until_closed();
    void answer(std::uint64_t id, commands::CommandAnswer answer);
    void fail_outstanding();
    template <class Args>
    void send_request(const std::string& name, const Args& args, Reply reply) const;

    int fd_;
    LineReader reader_;
    Handlers handlers_;
    std::thread thread_;
    mutable std::mutex mutex_;  // guards the fields below
    mutable std::optional<LineWriter> writer_;  // set once by start()
    mutable std::uint64_t next_id_ = 1;
    mutable std::map<std::uint64_t, Reply> outstanding_;
    mutable bool closed_ = false;
};

}  // namespace pellora::channel
