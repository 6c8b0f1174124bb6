#pragma once

#include "errors/app_error.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Structured logging: one line per event with UTC time, level, target, message and named fields.
// The level filter comes from SPDLOG_LEVEL ("debug", or "info,pellora_client_lib::tunnel=debug").
namespace pellora::logging {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

std::string_view level_name(Level level);

struct Field {
    template <class T>
    Field(std::string_view field_name, const T& field_value)
        : name(field_name), value(fmt::format("{}", field_value)) {}

    std::string_view name;
    std::string value;
};

// A parsed level filter: a default level plus per-target overrides matched by module-path prefix.
class Filter {
public:
    static std::optional<Filter> parse(std::string_view text);
    // The variable's value, or "info" when it is unset or does not parse.
    static Filter from_environment(const char* variable = "SPDLOG_LEVEL");

    bool enabled(Level level, std::string_view target) const;

private:
    Level default_level_ = Level::Info;
    std::vector<std::pair<std::string, Level>> overrides_;  // longest prefix first
};

// Installs the process-wide stdout formatter; a second call fails with "Unable to install global subscriber".
Result<void> install(Filter filter);

// One per module: `const logging::Logger log{"tunnel"};` logs under "pellora_client_lib::tunnel".
class Logger {
public:
    explicit Logger(std::string_view module);

    bool enabled(Level level) const;
    void log(Level level, std::string_view message, std::initializer_list<Field> fields = {}) const;

    void debug(std::string_view m, std::initializer_list<Field> f = {}) const { log(Level::Debug, m, f); }
    void info(std::string_view m, std::initializer_list<Field> f = {}) const { log(Level::Info, m, f); }
    void warn(std::string_view m, std::initializer_list<Field> f = {}) const { log(Level::Warn, m, f); }
    void error(std::string_view m, std::initializer_list<Field> f = {}) const { log(Level::Error, m, f); }

    const std::string& target() const { return target_; }

private:
    std::string target_;
};

// One log event as a test sees it.
struct Record {
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    std::optional<std::string> field(std::string_view name) const;
};

// Test sink: while alive, receives every event of every level, whatever the filter.
class CaptureSink {
public:
    CaptureSink();
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    std::vector<Record> records() const;
    std::vector<Record> with_message(std::string_view message) const;

    void push(Record record);  // called by the logger

private:
    struct State;
    State* state_;
};

// The text written for one event after the time and level: "target: message a=1 b=\"two words\"".
std::string format_event(std::string_view target, std::string_view message, std::initializer_list<Field> fields);

}  // namespace pellora::logging
