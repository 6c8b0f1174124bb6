#include "channel/core_client.hpp"

#include "logging/log.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace pellora::channel {
namespace {

const logging::Logger log{"channel"};

constexpr const char* core_gone_text = "The Pellora core is not running";
constexpr const char* core_busy_text = "Too many requests are waiting for the Pellora core";
// A few of the longest lines.
constexpr std::size_t max_request_backlog = 4 * max_line_bytes;

}  // namespace

CoreClient::CoreClient(int fd) : fd_(fd), reader_(fd) {}

CoreClient::~CoreClient() {
    if (writer_) writer_->stop();
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    fail_outstanding();
    ::close(fd_);
}

bool CoreClient::wait_until_ready() {
    while (auto line = reader_.next()) {
        const auto message = parse_core_message(*line);
        if (message && std::holds_alternative<Ready>(*message)) return true;
    }
    return false;
}

void CoreClient::start(Handlers handlers) {
    handlers_ = std::move(handlers);
    {
        std::lock_guard lock(mutex_);
        writer_.emplace(fd_);
    }
    thread_ = std::thread([this] { read_until_closed(); });
}

void CoreClient::dispatch(std::string name, nlohmann::json args, Reply reply) const {
    send_request(name, args, std::move(reply));
}

void CoreClient::dispatch(std::string name, json::Document args, Reply reply) const {
    send_request(name, args, std::move(reply));
}

template <class Args>
void CoreClient::send_request(const std::string& name, const Args& args, Reply reply) const {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = next_id_++;
    }
    auto line = request_line(id, name, args);
    if (line.size() > max_line_bytes) {
        reply(commands::CommandAnswer::failure("Malformed IPC request"));
        return;
    }
    std::unique_lock lock(mutex_);
    const auto posted = closed_ || !writer_                    ? LineWriter::Posted::ended
                        : outstanding_.size() >= max_outstanding ? LineWriter::Posted::backlog_full
                                                                 : writer_->post(std::move(line), max_request_backlog);
    if (posted == LineWriter::Posted::queued) {
        outstanding_.emplace(id, std::move(reply));
        return;
    }
    lock.unlock();
    if (posted == LineWriter::Posted::backlog_full) {
        log.debug("A request was refused: the core is not keeping up", {{"command", name}});
        reply(commands::CommandAnswer::failure(core_busy_text));
    } else {
        reply(commands::CommandAnswer::failure(core_gone_text));
    }
}

void CoreClient::close_channel() {
    // Requests still queued are given up: the core is asked to end, not to serve them.
    if (writer_) writer_->stop();
    ::shutdown(fd_, SHUT_WR);
}

void CoreClient::read_until_closed() {
    while (auto line = reader_.next()) {
        auto message = parse_core_message(*line);
        if (!message) {
            log.warn("Ignored a malformed message from the core");
        } else if (auto* answered = std::get_if<Answer>(&*message)) {
            answer(answered->id, std::move(answered->answer));
        } else if (auto* event = std::get_if<Event>(&*message)) {
            if (handlers_.events) handlers_.events->emit(event->name, std::move(event->payload));
        }
    }
    fail_outstanding();
    if (handlers_.on_closed) handlers_.on_closed();
}

void CoreClient::answer(std::uint64_t id, commands::CommandAnswer answer) {
    Reply reply;
    {
        std::lock_guard lock(mutex_);
        const auto found = outstanding_.find(id);
        if (found == outstanding_.end()) return;
        reply = std::move(found->second);
        outstanding_.erase(found);
    }
    reply(std::move(answer));
}

void CoreClient::fail_outstanding() {
    std::map<std::uint64_t, Reply> left;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        left.swap(outstanding_);
    }
    for (auto& [id, reply] : left) reply(commands::CommandAnswer::failure(core_gone_text));
}

}  // namespace pellora::channel
