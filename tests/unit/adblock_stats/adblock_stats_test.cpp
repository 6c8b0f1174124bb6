#include "adblock/stats/adblock_stats.hpp"

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

namespace pellora::adblock::stats {
namespace {

class AdblockStatsTest : public ::testing::Test {
protected:
    void blocked(std::string url, std::optional<std::string> rule = "||ads^") {
        runtime_.block_on(stats_.record_blocked(std::move(url), "https://page/", "script", std::move(rule)));
    }
    void allowed(std::string url) { runtime_.block_on(stats_.record_allowed(std::move(url), "", "image")); }
    AdblockStatsSnapshot snap() { return runtime_.block_on(stats_.snapshot()); }

    runtime::Runtime runtime_{2};
    AdblockStats stats_;
};

TEST_F(AdblockStatsTest, FreshInstanceSnapshotsEmpty) {
    EXPECT_EQ(to_json(snap()).dump(),
              R"({"requests_total":0,"requests_blocked":0,"bytes_saved":0,"block_rate_percent":0.0,)"
              R"("recent_blocked":[],"debug_logging_enabled":false})");
}

TEST(BlockRate, RoundsToTwoDecimalsHalfAwayFromZero) {
    struct Case { std::uint64_t total, blocked; double rate; };
    const Case cases[] = {{0, 0, 0}, {3, 1, 33.33}, {3, 2, 66.67}, {8, 1, 12.5}, {20000, 1, 0.01}, {200000, 1, 0}, {1, 1, 100}};
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(block_rate_percent(c.total, c.blocked), c.rate) << c.blocked << "/" << c.total;
}

TEST_F(AdblockStatsTest, CountersAndTheHundredEntryWindow) {
    for (int i = 1; i <= 101; ++i) blocked("https://ads/" + std::to_string(i));
    allowed("https://fine/");
    const AdblockStatsSnapshot s = snap();
    EXPECT_EQ(s.requests_total, 102u);
    EXPECT_EQ(s.requests_blocked, 101u);
    EXPECT_EQ(s.bytes_saved, 1010000u);
    ASSERT_EQ(s.recent_blocked.size(), 100u);
    EXPECT_EQ(s.recent_blocked.front().url, "https://ads/2");
    EXPECT_EQ(s.recent_blocked.back().url, "https://ads/101");
    EXPECT_EQ(s.recent_blocked.back().filter_rule, "||ads^");
}

TEST_F(AdblockStatsTest, DebugLoggingListsAllowedAndClearsWhenSwitchedOff) {
    blocked("https://ads/1", std::nullopt);
    allowed("https://fine/1");
    EXPECT_EQ(snap().recent_blocked.size(), 1u);
    EXPECT_EQ(to_json(snap().recent_blocked[0])["filter_rule"], nullptr);

    runtime_.block_on(stats_.set_debug_logging(true));
    EXPECT_EQ(snap().recent_blocked.size(), 1u);
    allowed("https://fine/2");
    AdblockStatsSnapshot s = snap();
    ASSERT_EQ(s.recent_blocked.size(), 2u);
    EXPECT_EQ(s.recent_blocked[1].filter_rule, std::nullopt);
    EXPECT_EQ(s.recent_blocked[1].request_type, "image");
    EXPECT_TRUE(runtime_.block_on(stats_.debug_logging_enabled()));

    runtime_.block_on(stats_.set_debug_logging(false));
    s = snap();
    EXPECT_TRUE(s.recent_blocked.empty());
    EXPECT_EQ(s.requests_total, 3u);
    EXPECT_EQ(s.requests_blocked, 1u);

    runtime_.block_on(stats_.set_debug_logging(true));
    runtime_.block_on(stats_.reset());
    s = snap();
    EXPECT_EQ(s.requests_total, 0u);
    EXPECT_EQ(s.bytes_saved, 0u);
    EXPECT_TRUE(s.recent_blocked.empty());
    EXPECT_TRUE(s.debug_logging_enabled);
}

TEST(TruncateUrl, CutsAtTwoHundredBytesOnACharacterBoundary) {
    EXPECT_EQ(truncate_url(std::string(200, 'a'), 200), std::string(200, 'a'));
    EXPECT_EQ(truncate_url(std::string(250, 'a'), 200), std::string(200, 'a') + "...");
    // "é" is two bytes; its first byte at position 199 would be cut in half.
    const std::string accented = std::string(199, 'a') + "\xc3\xa9" + "tail";
    EXPECT_EQ(truncate_url(accented, 200), std::string(199, 'a') + "...");
}

TEST_F(AdblockStatsTest, EntryJsonKeepsKeyOrderAndUncutFields) {
    const std::string rule(300, 'r');
    runtime_.block_on(stats_.record_blocked(std::string(250, 'u'), "", std::string(220, 't'), rule));
    const auto json = to_json(snap().recent_blocked.at(0));
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"url", "source_url", "request_type", "filter_rule", "timestamp"}));
    EXPECT_EQ(json["url"].get<std::string>().size(), 203u);
    EXPECT_EQ(json["request_type"].get<std::string>().size(), 220u);
    EXPECT_EQ(json["filter_rule"], rule);
}

TEST(Timestamp, Rfc3339WithZeroOffsetAndMinimalFraction) {
    using namespace std::chrono;
    const sys_seconds base = sys_days{2026y / 12 / 21} + 11h + 5min + 9s;
    EXPECT_EQ(format_timestamp(base), "2026-12-21T11:05:09+00:00");
    EXPECT_EQ(format_timestamp(base + 120ms), "2026-12-21T11:05:09.120+00:00");
    EXPECT_EQ(format_timestamp(base + 1500us), "2026-12-21T11:05:09.001500+00:00");
    EXPECT_EQ(format_timestamp(base + 7ns), "2026-12-21T11:05:09.000000007+00:00");
}

}  // namespace
}  // namespace pellora::adblock::stats
