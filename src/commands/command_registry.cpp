#include "commands/command_registry.hpp"

#include "logging/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

namespace pellora::commands {
namespace {

const logging::Logger log{"commands"};

// A payload nlohmann's writer cannot represent (a string that is not UTF-8) is sent as null.
nlohmann::json to_payload(const json::OrderedJson& value) {
    try {
        return nlohmann::json::parse(value.dump());
    } catch (const std::exception&) {
        return nullptr;
    }
}

struct DroppingSink final : EventSink {
    void emit(std::string_view, nlohmann::json) override {}
};

runtime::Task<void> answer_on(const CommandRegistry* registry, std::string name, json::Document args,
                              CommandRegistry::Reply reply) {
    auto answer = co_await registry->call(std::move(name), std::move(args));
    reply(std::move(answer));
}

}  // namespace

std::string CommandAnswer::text() const {
    auto text = json::to_compact_text(value);
    if (text) return std::move(*text);
    // Only a result holding text that is not UTF-8 gets here; the window still gets one answer.
    return json::OrderedJson(AppError::other(text.error().message).message()).dump();
}

void CommandContext::emit(std::string_view event, nlohmann::json payload) const {
    if (!events) return;
    try {
        events->emit(event, std::move(payload));
    } catch (const std::exception& e) {
        log.debug("Event dropped", {{"event", event}, {"error", e.what()}});
    }
}

void CommandContext::emit_record(std::string_view event, const json::OrderedJson& payload) const {
    emit(event, to_payload(payload));
}

namespace detail {

std::string missing_key_text(std::string_view command, std::string_view key) {
    return undecodable_text(command, key, fmt::format("command {} missing required key {}", command, key));
}

std::string undecodable_text(std::string_view command, std::string_view key, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::optional<json::Value> find_argument(const json::Document& args, std::string_view key, std::string_view command) {
    const json::Value root(args, args.root());
    const auto& repeated = root.duplicate_keys();
    if (std::find(repeated.begin(), repeated.end(), key) != repeated.end()) {
        throw Rejection{undecodable_text(command, key, fmt::format("duplicate field `{}`", key))};
    }
    return root.member(key);
}

}  // namespace detail

CommandRegistry::CommandRegistry(runtime::Executor executor, SharedObjects shared, std::shared_ptr<EventSink> events)
    : executor_(std::move(executor)),
      context_{std::move(shared), events ? std::move(events) : std::make_shared<DroppingSink>()} {}

std::vector<std::string> CommandRegistry::names() const {
    std::vector<std::string> names;
    names.reserve(handlers_.size());
    for (const auto& [name, handler] : handlers_) names.push_back(name);
    return names;
}

std::vector<ArgumentKey> CommandRegistry::argument_keys(std::string_view name) const {
    const auto found = argument_keys_.find(name);
    return found == argument_keys_.end() ? std::vector<ArgumentKey>{} : found->second;
}

runtime::Task<CommandAnswer> CommandRegistry::call(std::string name, nlohmann::json args) const {
    return call(std::move(name), json::Document(std::move(args)));
}

runtime::Task<CommandAnswer> CommandRegistry::call(std::string name, json::Document args) const {
    const auto handler = handlers_.find(name);
    if (handler == handlers_.end()) co_return CommandAnswer::failure(fmt::format("Command {} not found", name));
    std::optional<CommandAnswer> answer;
    try {
        answer = co_await handler->second(name, std::move(args), context_);
    } catch (const std::exception& e) {
        // A command never ends the program; the window still gets its one answer.
        log.error("Command failed unexpectedly", {{"command", name}, {"error", e.what()}});
        answer = CommandAnswer::failure(AppError::other(e.what()).message());
    }
    co_return std::move(*answer);
}

void CommandRegistry::dispatch(std::string name, nlohmann::json args, Reply reply) const {
    dispatch(std::move(name), json::Document(std::move(args)), std::move(reply));
}

void CommandRegistry::dispatch(std::string name, json::Document args, Reply reply) const {
    std::string task_name = "command " + name;
    runtime::spawn_detached(executor_, answer_on(this, std::move(name), std::move(args), std::move(reply)),
                            std::move(task_name));
}

}  // namespace pellora::commands
