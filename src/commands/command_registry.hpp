#pragma once

#include "commands/events.hpp"
#include "commands/shared_objects.hpp"
#include "errors/app_error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "runtime/runtime.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

// The IPC command table: a request is a command name and one JSON object of arguments; it is
// answered exactly once, with the result as JSON or the failure as a bare JSON string.
namespace pellora::commands {

struct CommandAnswer {
    bool ok = true;
    // The result, or on failure the message as a JSON string.
    json::OrderedJson value;

    static CommandAnswer success(json::OrderedJson result) { return {true, std::move(result)}; }
    static CommandAnswer failure(std::string message) { return {false, json::OrderedJson(std::move(message))}; }

    // The compact JSON text the window receives.
    std::string text() const;
};

// Where the window's requests go: the registry itself, or the channel to a core in another process.
class CommandDispatcher {
public:
    using Reply = std::function<void(CommandAnswer)>;
    virtual ~CommandDispatcher() = default;
    // Returns at once; `reply` is called exactly once, from another thread.
    virtual void dispatch(std::string name, nlohmann::json args, Reply reply) const = 0;
    // With its repeated keys still known, so the argument decoding can refuse them.
    virtual void dispatch(std::string name, json::Document args, Reply reply) const {
        dispatch(std::move(name), std::move(args).take_root(), std::move(reply));
    }
};

// What a command body receives besides its decoded arguments.
struct CommandContext {
    SharedObjects shared;
    std::shared_ptr<EventSink> events;

    // To every window. A sink that fails loses the event, never the command.
    void emit(std::string_view event, nlohmann::json payload) const;
    // Records go out with the same JSON form as results.
    void emit_record(std::string_view event, const json::OrderedJson& payload) const;
};

// A required argument under `key`, decoded as T.
template <class T>
struct Arg {
    std::string_view key;
};

// An argument that may be absent or null (both decode as nullopt); anything else must be a T.
template <class T>
struct OptionalArg {
    std::string_view key;
};

namespace detail {

struct Rejection {
    std::string text;
};

std::string missing_key_text(std::string_view command, std::string_view key);
std::string undecodable_text(std::string_view command, std::string_view key, std::string_view reason);
// The argument under `key`; nullopt when absent. A key given twice is rejected, as in files.
std::optional<json::Value> find_argument(const json::Document& args, std::string_view key, std::string_view command);

template <class T>
T decode_value(const json::Value& value, std::string_view command, std::string_view key) {
    auto decoded = json::read_json<T>(value);
    if (!decoded) throw Rejection{undecodable_text(command, key, decoded.error().message)};
    return std::move(*decoded);
}

template <class T>
T decode(const Arg<T>& arg, const json::Document& args, std::string_view command) {
    const auto value = find_argument(args, arg.key, command);
    if (!value) throw Rejection{missing_key_text(command, arg.key)};
    return decode_value<T>(*value, command, arg.key);
}

template <class T>
std::optional<T> decode(const OptionalArg<T>& arg, const json::Document& args, std::string_view command) {
    const auto value = find_argument(args, arg.key, command);
    if (!value || value->raw().is_null()) return std::nullopt;
    return decode_value<T>(*value, command, arg.key);
}

template <class T>
CommandAnswer to_answer(const Result<T>& outcome) {
    if (!outcome) return CommandAnswer::failure(outcome.error().message());
    if constexpr (std::is_void_v<T>) {
        return CommandAnswer::success(nullptr);
    } else {
        return CommandAnswer::success(json::OrderedJson(*outcome));
    }
}

}  // namespace detail

// One argument of a registered command, as the table lists it.
struct ArgumentKey {
    std::string key;
    bool optional = false;
};

class CommandRegistry final : public CommandDispatcher {
public:

    // `events` may be null: events are then dropped.
    CommandRegistry(runtime::Executor executor, SharedObjects shared, std::shared_ptr<EventSink> events);
    CommandRegistry(const CommandRegistry&) = delete;
    CommandRegistry& operator=(const CommandRegistry&) = delete;

    // `body(CommandContext, decoded...)` returns Task<Result<R>>. The parameters are decoded in the
    // order given; the first that fails answers with its rejection and the body never runs. Keys
    // the command does not name are ignored.
    template <class Body, class... Params>
    void add(std::string name, Body body, Params... params);

    bool contains(std::string_view name) const { return handlers_.find(name) != handlers_.end(); }
    std::vector<std::string> names() const;
    // In declared order; empty for an unknown name.
    std::vector<ArgumentKey> argument_keys(std::string_view name) const;
    const SharedObjects& shared() const { return context_.shared; }
    const std::shared_ptr<EventSink>& events() const { return context_.events; }
    runtime::Executor executor() const { return executor_; }

    // Runs one request to its answer. The name must match exactly (case-sensitive, whole name).
    // Arguments parsed from text come as a Document, which still knows repeated keys.
    runtime::Task<CommandAnswer> call(std::string name, json::Document args) const;
    runtime::Task<CommandAnswer> call(std::string name, nlohmann::json args) const;

    // The window's entry: returns at once; `reply` is called exactly once, from a runtime worker.
    // Overlapping requests answer in the order they finish. Everything is registered before the
    // first request, and the registry outlives its requests.
    void dispatch(std::string name, json::Document args, Reply reply) const override;
    void dispatch(std::string name, nlohmann::json args, Reply reply) const override;

private:
    using Handler = std::function<runtime::Task<CommandAnswer>(std::string, json::Document, CommandContext)>;

    template <class T>
    static ArgumentKey describe(const Arg<T>& arg) { return {std::string(arg.key), false}; }
    template <class T>
    static ArgumentKey describe(const OptionalArg<T>& arg) { return {std::string(arg.key), true}; }

    template <class Body, class... Params>
    static runtime::Task<CommandAnswer> invoke(Body body, std::tuple<Params...> params, std::string name,
                                               json::Document args, CommandContext context);

    runtime::Executor executor_;
    CommandContext context_;
    std::map<std::string, Handler, std::less<>> handlers_;
    std::map<std::string, std::vector<ArgumentKey>, std::less<>> argument_keys_;
};

template <class Body, class... Params>
void CommandRegistry::add(std::string name, Body body, Params... params) {
    argument_keys_.insert_or_assign(name, std::vector<ArgumentKey>{describe(params)...});
    handlers_.insert_or_assign(std::move(name), [body, params = std::make_tuple(params...)](
                                                    std::string command, json::Document args, CommandContext context) {
        return invoke(body, params, std::move(command), std::move(args), std::move(context));
    });
}

template <class Body, class... Params>
runtime::Task<CommandAnswer> CommandRegistry::invoke(Body body, std::tuple<Params...> params, std::string name,
                                                     json::Document args, CommandContext context) {
    using Decoded = std::tuple<decltype(detail::decode(std::declval<const Params&>(), args, name))...>;
    std::optional<Decoded> values;
    try {
        // Braced initialisation decodes left to right, so the first bad parameter is the one reported.
        values.emplace(std::apply([&](const auto&... param) { return Decoded{detail::decode(param, args, name)...}; },
                                  params));
    } catch (const detail::Rejection& rejection) {
        co_return CommandAnswer::failure(rejection.text);
    }
    auto outcome = co_await std::apply(
        [&](auto&... value) { return body(std::move(context), std::move(value)...); }, *values);
    co_return detail::to_answer(outcome);
}

}  // namespace pellora::commands
