#pragma once

#include "runtime/async_rwlock.hpp"
#include "runtime/runtime.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::adblock::stats {

inline constexpr std::size_t kRecentEntries = 100;
inline constexpr std::size_t kMaxUrlBytes = 200;
inline constexpr std::uint64_t kBytesSavedPerBlock = 10000;

struct BlockedEntry {
    std::string url;
    std::string source_url;
    std::string request_type;
    std::optional<std::string> filter_rule;
    std::string timestamp;
};

struct AdblockStatsSnapshot {
    std::uint64_t requests_total = 0;
    std::uint64_t requests_blocked = 0;
    std::uint64_t bytes_saved = 0;
    double block_rate_percent = 0;
    std::vector<BlockedEntry> recent_blocked;
    bool debug_logging_enabled = false;
};

// Keys in the order the user interface reads them.
nlohmann::ordered_json to_json(const BlockedEntry& entry);
nlohmann::ordered_json to_json(const AdblockStatsSnapshot& snapshot);

// The text itself when it fits, else its first bytes up to `max_bytes` and "..."; a cut never
// splits a UTF-8 character, so the result stays valid UTF-8.
std::string truncate_url(std::string_view text, std::size_t max_bytes);

// The percentage rounded to two decimals, halves away from zero; 0 for no requests.
double block_rate_percent(std::uint64_t total, std::uint64_t blocked);

// RFC 3339 in UTC with a "+00:00" offset and as many fraction digits (0, 3, 6, 9) as needed.
std::string format_timestamp(std::chrono::system_clock::time_point time);

class AdblockStats {
public:
    AdblockStats();

    runtime::Task<void> record_blocked(std::string url, std::string source_url, std::string request_type,
                                       std::optional<std::string> filter_rule);
    runtime::Task<void> record_allowed(std::string url, std::string source_url, std::string request_type);
    runtime::Task<void> set_debug_logging(bool enabled);
    runtime::Task<bool> debug_logging_enabled();
    runtime::Task<AdblockStatsSnapshot> snapshot();
    runtime::Task<void> reset();

private:
    struct StatsInner {
        std::deque<BlockedEntry> recent_blocked;
        std::uint64_t requests_total = 0;
        std::uint64_t requests_blocked = 0;
        std::uint64_t bytes_saved = 0;
        bool debug_logging_enabled = false;
    };
    static void push_entry(StatsInner& inner, BlockedEntry entry);

    runtime::AsyncRwLock<StatsInner> inner_;
};

}  // namespace pellora::adblock::stats
