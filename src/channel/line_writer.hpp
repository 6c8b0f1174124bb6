#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace pellora::channel {

// Writes queued lines to a stream socket on a thread of its own, so that no caller ever waits for
// the peer to read. A peer that stops reading holds up only this thread, and stop() still ends it.
class LineWriter {
public:
    // Called once the line has gone out, or once it never will (the peer is gone, the writer stopped).
    using Done = std::function<void()>;

    // Does not take `fd`: its owner closes it after the writer has stopped.
    explicit LineWriter(int fd);
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    enum class Posted { queued, backlog_full, ended };
    // Any thread, never blocks. Unless queued, `done` is not kept: the writer has stopped or the
    // peer is gone (ended), or the queue would hold more than `backlog_limit` bytes with this line.
    Posted post(std::string line, std::size_t backlog_limit, Done done = {});
    // What is still queued may go out for up to `grace`; then the thread ends and the rest is dropped.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

private:
    struct Queued {
        std::string line;
        Done done;
    };

    void run();
    bool write_out(const std::string& line);
    bool time_is_up();
    void drop_queue(std::unique_lock<std::mutex>& lock);

    int fd_;
    std::mutex mutex_;  // guards the fields below
    std::condition_variable wake_;
    std::deque<Queued> queue_;
    std::size_t queued_bytes_ = 0;
    bool ended_ = false;  // stopped, or the peer is gone
    bool stopping_ = false;
    std::chrono::steady_clock::time_point deadline_;
    std::thread thread_;
};

}  // namespace pellora::channel
