#include "channel/channel_wire.hpp"

#include "json/document.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace pellora::channel {
namespace {

// Depth of brackets outside strings; the parser never sees a deeper text.
bool nesting_within_bound(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '{' || c == '[') {
            if (++depth > max_nesting_depth) return false;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

bool has_duplicates(const json::Document& document, const nlohmann::json& object) {
    return !document.duplicate_keys(object).empty();
}

std::optional<std::uint64_t> read_id(const nlohmann::json& message) {
    const auto id = message.find("id");
    if (id == message.end() || !id->is_number_unsigned()) return std::nullopt;
    return id->get<std::uint64_t>();
}

}  // namespace

std::optional<std::string> LineReader::next() {
    for (;;) {
        const auto newline = buffer_.find('\n', scanned_);
        if (newline != std::string::npos) {
            if (newline > max_line_bytes) return std::nullopt;
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            scanned_ = 0;
            return line;
        }
        scanned_ = buffer_.size();
        if (buffer_.size() > max_line_bytes) return std::nullopt;
        char chunk[64 * 1024];
        const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

bool send_line(int fd, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<Request> parse_request(std::string_view line) {
    if (line.size() > max_line_bytes || !nesting_within_bound(line)) return std::nullopt;
    auto document = json::Document::parse(line);
    if (!document) return std::nullopt;
    const auto& root = document->root();
    if (!root.is_object() || root.size() != 3 || has_duplicates(*document, root)) return std::nullopt;
    const auto id = read_id(root);
    const auto command = root.find("command");
    const auto args = root.find("args");
    if (!id || command == root.end() || !command->is_string() || args == root.end() || !args->is_object()) {
        return std::nullopt;
    }
    auto name = command->get<std::string>();
    return Request{*id, std::move(name), std::move(*document).take_member("args")};
}

std::string request_line(std::uint64_t id, std::string_view command, const nlohmann::json& args) {
    nlohmann::json message{{"id", id}, {"command", command}, {"args", args}};
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

std::string dump_value(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Depth is bounded by the document's own parse limit.
void append_with_repeats(const json::Document& document, const nlohmann::json& node, std::string& out) {
    if (node.is_object()) {
        out.push_back('{');
        bool first = true;
        auto member = [&](const std::string& key, const nlohmann::json& value) {
            if (!first) out.push_back(',');
            first = false;
            out += dump_value(key);
            out.push_back(':');
            append_with_repeats(document, value, out);
        };
        for (const auto& [key, value] : node.items()) member(key, value);
        for (const auto& key : document.duplicate_keys(node)) member(key, node.at(key));
        out.push_back('}');
    } else if (node.is_array()) {
        out.push_back('[');
        for (std::size_t i = 0; i < node.size(); ++i) {
            if (i != 0) out.push_back(',');
            append_with_repeats(document, node[i], out);
        }
        out.push_back(']');
    } else {
        out += dump_value(node);
    }
}

}  // namespace

std::string request_line(std::uint64_t id, std::string_view command, const json::Document& args) {
    std::string line = R"({"id":)" + std::to_string(id) + R"(,"command":)" + dump_value(command) + R"(,"args":)";
    append_with_repeats(args, args.root(), line);
    line.push_back('}');
    return line;
}

std::string answer_line(std::uint64_t id, const commands::CommandAnswer& answer) {
    return R"({"id":)" + std::to_string(id) + (answer.ok ? R"(,"ok":true,"value":)" : R"(,"ok":false,"error":)") +
           answer.text() + "}";
}

std::string event_line(std::string_view event, const nlohmann::json& payload) {
    nlohmann::json message{{"event", event}, {"payload", payload}};
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<CoreMessage> parse_core_message(std::string_view line) {
    if (line.size() > max_line_bytes || !nesting_within_bound(line)) return std::nullopt;
    // Results keep their key order on the way to the page.
    auto message = json::OrderedJson::parse(line, nullptr, false);
    if (!message.is_object()) return std::nullopt;
    if (message.size() == 1 && message.value("ready", false)) return Ready{};
    const auto event = message.find("event");
    if (event != message.end() && event->is_string() && message.contains("payload") && message.size() == 2) {
        return Event{event->get<std::string>(), nlohmann::json::parse(message["payload"].dump())};
    }
    const auto id = message.find("id");
    const auto ok = message.find("ok");
    if (id == message.end() || !id->is_number_unsigned() || ok == message.end() || !ok->is_boolean()) {
        return std::nullopt;
    }
    const auto outcome = message.find(ok->get<bool>() ? "value" : "error");
    if (outcome == message.end() || message.size() != 3) return std::nullopt;
    if (!ok->get<bool>() && !outcome->is_string()) return std::nullopt;
    return Answer{id->get<std::uint64_t>(), commands::CommandAnswer{ok->get<bool>(), *outcome}};
}

}  // namespace pellora::channel
