#include "channel/line_writer.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace pellora::channel {
namespace {

// How often a writer waiting for the peer looks whether it should give up.
constexpr int stop_check_ms = 100;

}  // namespace

LineWriter::LineWriter(int fd) : fd_(fd), thread_([this] { run(); }) {}

LineWriter::~LineWriter() { stop(); }

LineWriter::Posted LineWriter::post(std::string line, std::size_t backlog_limit, Done done) {
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    if (ended_ || stopping_) return Posted::ended;
    if (line.size() > backlog_limit - std::min(backlog_limit, queued_bytes_)) return Posted::backlog_full;
    queued_bytes_ += line.size();
    queue_.push_back({std::move(line), std::move(done)});
    wake_.notify_one();
    return Posted::queued;
}

void LineWriter::stop(std::chrono::milliseconds grace) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            stopping_ = true;
            deadline_ = std::chrono::steady_clock::now() + grace;
        }
        wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
}

void LineWriter::run() {
    for (;;) {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty() || (stopping_ && std::chrono::steady_clock::now() >= deadline_)) {
            ended_ = true;
            drop_queue(lock);
            return;
        }
        Queued next = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= next.line.size();
        lock.unlock();
        const bool sent = write_out(next.line);
        if (next.done) next.done();
        if (!sent) {
            lock.lock();
            ended_ = true;
            drop_queue(lock);
            return;
        }
    }
}

bool LineWriter::write_out(const std::string& line) {
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            rest.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        pollfd writable{fd_, POLLOUT, 0};
        if (::poll(&writable, 1, stop_check_ms) < 0 && errno != EINTR) return false;
        if (time_is_up()) return false;
    }
    return true;
}

bool LineWriter::time_is_up() {
    std::lock_guard lock(mutex_);
    return stopping_ && std::chrono::steady_clock::now() >= deadline_;
}

void LineWriter::drop_queue(std::unique_lock<std::mutex>& lock) {
    std::deque<Queued> dropped;
    dropped.swap(queue_);
    queued_bytes_ = 0;
    lock.unlock();
    for (auto& queued : dropped) {
        if (queued.done) queued.done();
    }
}

}  // namespace pellora::channel
