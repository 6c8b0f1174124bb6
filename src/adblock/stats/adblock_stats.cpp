#include "adblock/stats/adblock_stats.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

namespace pellora::adblock::stats {

nlohmann::ordered_json to_json(const BlockedEntry& entry) {
    nlohmann::ordered_json json;
    json["url"] = entry.url;
    json["source_url"] = entry.source_url;
    json["request_type"] = entry.request_type;
    json["filter_rule"] = entry.filter_rule ? nlohmann::ordered_json(*entry.filter_rule) : nlohmann::ordered_json(nullptr);
    json["timestamp"] = entry.timestamp;
    return json;
}

nlohmann::ordered_json to_json(const AdblockStatsSnapshot& snapshot) {
    nlohmann::ordered_json json;
    json["requests_total"] = snapshot.requests_total;
    json["requests_blocked"] = snapshot.requests_blocked;
    json["bytes_saved"] = snapshot.bytes_saved;
    json["block_rate_percent"] = snapshot.block_rate_percent;
    json["recent_blocked"] = nlohmann::ordered_json::array();
    for (const BlockedEntry& entry : snapshot.recent_blocked) json["recent_blocked"].push_back(to_json(entry));
    json["debug_logging_enabled"] = snapshot.debug_logging_enabled;
    return json;
}

std::string truncate_url(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    std::size_t cut = max_bytes;
    // Back up over continuation bytes so the cut lands on a character boundary.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "...";
}

double block_rate_percent(std::uint64_t total, std::uint64_t blocked) {
    if (total == 0) return 0.0;
    const double ratio = static_cast<double>(blocked) / static_cast<double>(total);
    return std::round(ratio * 100.0 * 100.0) / 100.0;
}

std::string format_timestamp(std::chrono::system_clock::time_point time) {
    const auto since_epoch = time.time_since_epoch();
    auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count();
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm utc{};
    gmtime_r(&whole, &utc);
    std::string fraction;
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0) {
            fraction = fmt::format(".{:03}", nanos / 1'000'000);
        } else if (nanos % 1'000 == 0) {
            fraction = fmt::format(".{:06}", nanos / 1'000);
        } else {
            fraction = fmt::format(".{:09}", nanos);
        }
    }
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

AdblockStats::AdblockStats() = default;

void AdblockStats::push_entry(StatsInner& inner, BlockedEntry entry) {
    while (inner.recent_blocked.size() >= kRecentEntries) inner.recent_blocked.pop_front();
    inner.recent_blocked.push_back(std::move(entry));
}

runtime::Task<void> AdblockStats::record_blocked(std::string url, std::string source_url, std::string request_type,
                                                 std::optional<std::string> filter_rule) {
    BlockedEntry entry{truncate_url(url, kMaxUrlBytes), truncate_url(source_url, kMaxUrlBytes), std::move(request_type),
                       std::move(filter_rule), format_timestamp(std::chrono::system_clock::now())};
    auto inner = co_await inner_.write();
    inner->requests_total += 1;
    inner->requests_blocked += 1;
    inner->bytes_saved += kBytesSavedPerBlock;
    push_entry(*inner, std::move(entry));
}

runtime::Task<void> AdblockStats::record_allowed(std::string url, std::string source_url, std::string request_type) {
    auto inner = co_await inner_.write();
    inner->requests_total += 1;
    if (!inner->debug_logging_enabled) co_return;
    push_entry(*inner, BlockedEntry{truncate_url(url, kMaxUrlBytes), truncate_url(source_url, kMaxUrlBytes),
                                    std::move(request_type), std::nullopt,
                                    format_timestamp(std::chrono::system_clock::now())});
}

runtime::Task<void> AdblockStats::set_debug_logging(bool enabled) {
    auto inner = co_await inner_.write();
    inner->debug_logging_enabled = enabled;
    if (!enabled) inner->recent_blocked.clear();
}

runtime::Task<bool> AdblockStats::debug_logging_enabled() {
    auto inner = co_await inner_.read();
    co_return inner->debug_logging_enabled;
}

runtime::Task<AdblockStatsSnapshot> AdblockStats::snapshot() {
    AdblockStatsSnapshot snapshot;
    {
        auto inner = co_await inner_.read();
        snapshot.requests_total = inner->requests_total;
        snapshot.requests_blocked = inner->requests_blocked;
        snapshot.bytes_saved = inner->bytes_saved;
        snapshot.debug_logging_enabled = inner->debug_logging_enabled;
        snapshot.recent_blocked.assign(inner->recent_blocked.begin(), inner->recent_blocked.end());
    }
    snapshot.block_rate_percent = block_rate_percent(snapshot.requests_total, snapshot.requests_blocked);
    co_return snapshot;
}

runtime::Task<void> AdblockStats::reset() {
    auto inner = co_await inner_.write();
    inner->requests_total = 0;
    inner->requests_blocked = 0;
    inner->bytes_saved = 0;
    inner->recent_blocked.clear();
}

}  // namespace pellora::adblock::stats
