#pragma once

#include "commands/command_registry.hpp"
#include "json/document.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// The private channel between the window process and the root core: one JSON object per line over
// a stream socket only the two hold. Window → core: {"id","command","args"}. Core → window:
// {"ready":true} once, {"id","ok":true,"value"} or {"id","ok":false,"error"}, {"event","payload"}.
namespace pellora::channel {

// Far above any command's arguments or result; a longer line ends the channel.
inline constexpr std::size_t max_line_bytes = 4 * 1024 * 1024;
inline constexpr int max_nesting_depth = static_cast<int>(json::Document::max_depth);

// Newline-terminated lines from a stream socket.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // The next line without its newline; nullopt at the end of the stream, on an error, or when a
    // line outgrows max_line_bytes (the stream is then useless).
    std::optional<std::string> next();

private:
    int fd_;
    std::string buffer_;
    std::size_t scanned_ = 0;
};

// `text` and a newline, whole; false once the peer is gone. Callers serialise their writers.
bool send_line(int fd, std::string_view text);

struct Request {
    std::uint64_t id = 0;
    std::string command;
    // Repeated keys inside stay known: the command table refuses them with its own text.
    json::Document args;
};

// Exactly the keys id (unsigned integer), command (string) and args (object), none repeated at
// the top, and nesting bounded. Anything else is nullopt.
std::optional<Request> parse_request(std::string_view line);
std::string request_line(std::uint64_t id, std::string_view command, const nlohmann::json& args);
// The arguments written out with each repeated key given again, so the core sees the repetition
// the page sent and refuses it as the table does.
std::string request_line(std::uint64_t id, std::string_view command, const json::Document& args);

inline constexpr std::string_view ready_line = R"({"ready":true})";
std::string answer_line(std::uint64_t id, const commands::CommandAnswer& answer);
std::string event_line(std::string_view event, const nlohmann::json& payload);

struct Ready {};
struct Answer {
    std::uint64_t id = 0;
    commands::CommandAnswer answer;
};
struct Event {
    std::string name;
    nlohmann::json payload;
};
using CoreMessage = std::variant<Ready, Answer, Event>;

std::optional<CoreMessage> parse_core_message(std::string_view line);

}  // namespace pellora::channel
