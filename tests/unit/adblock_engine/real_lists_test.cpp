// Loads the real published lists fetched by scripts/setup.d/adblock.sh into bench/data/.
#include "adblock/engine/cosmetic_rule.hpp"
#include "adblock/engine/filter_engine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace pellora::adblock::engine {
namespace {

namespace fs = std::filesystem;

const FilterEngine& real_engine() {
    static const FilterEngine engine = [] {
        const fs::path dir = fs::path(PELLORA_ADBLOCK_DATA) / "filter_lists";
        FilterSet set;
        if (fs::is_directory(dir)) {
            for (const auto& entry : fs::directory_iterator(dir)) {
                std::ifstream in(entry.path());
                std::stringstream text;
                text << in.rdbuf();
                set.add_filters(text.str());
            }
        }
        return std::move(set).compile();
    }();
    return engine;
}

bool blocked(std::string_view url, std::string_view source, std::string_view type) {
    Request request;
    return request.parse(url, source, type) && real_engine().match(request).blocked();
}

TEST(RealLists, LoadAndDecideKnownRequests) {
    ASSERT_TRUE(fs::is_directory(fs::path(PELLORA_ADBLOCK_DATA) / "filter_lists"))
        << "run scripts/setup.d/adblock.sh first";
    const EngineStatistics& stats = real_engine().statistics();
    EXPECT_GT(stats.network_rules, 100000u);
    EXPECT_GT(stats.cosmetic_rules, 20000u);
    EXPECT_LT(stats.fallback_rules, 200u);

    EXPECT_TRUE(blocked("https://pagead2.googlesyndication.com/pagead/js/adsbygoogle.js", "https://news.example/", "script"));
    EXPECT_TRUE(blocked("https://www.google-analytics.com/analytics.js", "https://news.example/", "script"));
    EXPECT_TRUE(blocked("https://securepubads.g.doubleclick.net/tag/js/gpt.js", "https://news.example/", "script"));
    EXPECT_FALSE(blocked("https://www.wikipedia.org/", "", "document"));
    EXPECT_FALSE(blocked("https://code.jquery.com/jquery-3.7.1.min.js", "https://news.example/", "script"));

    const CosmeticFilters filters = real_engine().cosmetic_filters("https://www.example.com/");
    EXPECT_FALSE(filters.hide_selectors.empty());
    for (const std::string& selector : filters.hide_selectors) EXPECT_TRUE(is_safe_selector(selector)) << selector;
}

}  // namespace
}  // namespace pellora::adblock::engine
