#include "logging/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

namespace pellora::logging {
namespace {

constexpr std::string_view target_root = "pellora_client_lib";

std::optional<Level> parse_level(std::string_view text) {
    struct Name { std::string_view text; Level level; };
    static constexpr Name names[] = {
        {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
        {"warn", Level::Warn},   {"warning", Level::Warn}, {"error", Level::Error},
        {"err", Level::Error},   {"off", Level::Off},
    };
    for (const auto& n : names) {
        if (text.size() == n.text.size() &&
            std::equal(text.begin(), text.end(), n.text.begin(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
            return n.level;
        }
    }
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool target_matches(std::string_view target, std::string_view prefix) {
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
        case Level::Off: return spdlog::level::off;
    }
    return spdlog::level::info;
}

bool needs_quotes(std::string_view value) {
    return value.empty() || value.find_first_of(" \t\n\r\"=") != std::string_view::npos;
}

void append_quoted(std::string& out, std::string_view value) {
    out += '"';
    for (char c : value) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    out += '"';
}

// The process-wide logger: set once by install(), read lock-free afterwards.
struct Installed {
    Filter filter;
    std::shared_ptr<spdlog::logger> out;
};
std::atomic<Installed*> installed{nullptr};
const Filter default_filter = *Filter::parse("info");

struct Captures {
    std::mutex mutex;
    std::vector<CaptureSink*> sinks;
    std::atomic<int> count{0};
};
Captures& captures() {
    static Captures c;
    return c;
}

const Filter& active_filter() {
    const Installed* i = installed.load(std::memory_order_acquire);
    return i ? i->filter : default_filter;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
        case Level::Off: return "OFF";
    }
    return "INFO";
}

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    bool any = false;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view item = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item.empty()) continue;
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            const auto level = parse_level(item);
            if (!level) return std::nullopt;
            filter.default_level_ = *level;
        } else {
            const std::string_view target = trim(item.substr(0, eq));
            const auto level = parse_level(trim(item.substr(eq + 1)));
            if (target.empty() || !level) return std::nullopt;
            filter.overrides_.emplace_back(std::string(target), *level);
        }
        any = true;
    }
    if (!any) return std::nullopt;
    std::stable_sort(filter.overrides_.begin(), filter.overrides_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return filter;
}

Filter Filter::from_environment(const char* variable) {
    const char* value = std::getenv(variable);
    if (value) {
        if (auto parsed = parse(value)) return *parsed;
    }
    return default_filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
    if (level == Level::Off) return false;
    for (const auto& [prefix, threshold] : overrides_) {
        if (target_matches(target, prefix)) return threshold != Level::Off && level >= threshold;
    }
    return default_level_ != Level::Off && level >= default_level_;
}

Result<void> install(Filter filter) {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto out = std::make_shared<spdlog::logger>("pellora", std::move(sink));
    out->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %5l %v", spdlog::pattern_time_type::utc);
    out->set_level(spdlog::level::trace);
    out->flush_on(spdlog::level::trace);
    auto* candidate = new Installed{std::move(filter), std::move(out)};
    Installed* expected = nullptr;
    if (!installed.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel)) {
        delete candidate;
        return AppError::other("Unable to install global subscriber");
    }
    return {};
}

std::string format_event(std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    std::string line;
    line.reserve(target.size() + message.size() + 2 + fields.size() * 16);
    line += target;
    line += ": ";
    line += message;
    for (const auto& f : fields) {
        line += ' ';
        line += f.name;
        line += '=';
        if (needs_quotes(f.value)) {
            append_quoted(line, f.value);
        } else {
            line += f.value;
        }
    }
    return line;
}

Logger::Logger(std::string_view module) {
    target_ = module.empty() ? std::string(target_root) : fmt::format("{}::{}", target_root, module);
}

bool Logger::enabled(Level level) const {
    return captures().count.load(std::memory_order_relaxed) > 0 || active_filter().enabled(level, target_);
}

void Logger::log(Level level, std::string_view message, std::initializer_list<Field> fields) const {
    Captures& c = captures();
    if (c.count.load(std::memory_order_relaxed) > 0) {
        Record record{level, target_, std::string(message), {}};
        for (const auto& f : fields) record.fields.emplace_back(std::string(f.name), f.value);
        std::lock_guard lock(c.mutex);
        for (CaptureSink* sink : c.sinks) sink->push(record);
    }
    const Installed* i = installed.load(std::memory_order_acquire);
    if (i && i->filter.enabled(level, target_)) {
        i->out->log(to_spdlog(level), "{}", format_event(target_, message, fields));
    }
}

std::optional<std::string> Record::field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
        if (n == name) return v;
    }
    return std::nullopt;
}

struct CaptureSink::State {
    mutable std::mutex mutex;
    std::vector<Record> records;
};

CaptureSink::CaptureSink() : state_(new State) {
    Captures& c = captures();
    std::lock_guard lock(c.mutex);
    c.sinks.push_back(this);
    c.count.fetch_add(1, std::memory_order_relaxed);
}

CaptureSink::~CaptureSink() {
    {
        Captures& c = captures();
        std::lock_guard lock(c.mutex);
        std::erase(c.sinks, this);
        c.count.fetch_sub(1, std::memory_order_relaxed);
    }
    delete state_;
}

void CaptureSink::push(Record record) {
    std::lock_guard lock(state_->mutex);
    state_->records.push_back(std::move(record));
}

std::vector<Record> CaptureSink::records() const {
    std::lock_guard lock(state_->mutex);
    return state_->records;
}

std::vector<Record> CaptureSink::with_message(std::string_view message) const {
    std::vector<Record> out;
    std::lock_guard lock(state_->mutex);
    for (const auto& r : state_->records) {
        if (r.message == message) out.push_back(r);
    }
    return out;
}

}  // namespace pellora::logging
