#include "adblock/engine/regex_analysis.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pellora::adblock::engine {
namespace {

struct Case {
    std::string_view regex;
    std::string_view prefix;
    std::string_view literal;
    std::vector<std::string_view> tokens;
};

TEST(RegexAnalysis, ShortcutsNeverClaimMoreThanTheRegexRequires) {
    const Case cases[] = {
        {"^https:\\/\\/ads\\.example\\/", "https://ads.example/", "https://ads.example/",
         {"https", "ads", "example"}},
        {"^https?:\\/\\/cdn\\.", "http", "://cdn.", {"cdn"}},
        {"^http:\\/\\/a\\.|b\\.com", "", "", {}},
        {"(?i)^ADS\\.JS", "", "", {}},
        {"\\/[-0-9a-z]+\\.js$", "", ".js", {"js"}},
        {"track\\x2fpixel", "", "track", {}},
        {"xa+b\\.gif", "", "b.gif", {}},
        {"\\.js\\?_=17[0-9]{8}$", "", ".js?_=17", {"js"}},
        {"^https:\\/\\/[a-z]{3}\\.(com|net)\\/x", "https://", "https://", {"https"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.regex);
        EXPECT_EQ(regex_literal_prefix(c.regex, false), c.prefix);
        EXPECT_EQ(regex_required_literal(c.regex, false), c.literal);
        EXPECT_THAT(regex_token_runs(c.regex), ::testing::ElementsAreArray(c.tokens));
    }
}

}  // namespace
}  // namespace pellora::adblock::engine
