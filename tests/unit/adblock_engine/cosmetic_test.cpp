#include "adblock/engine/cosmetic_rule.hpp"
#include "adblock/engine/filter_engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace pellora::adblock::engine {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

struct Case {
    std::string_view rules;
    std::string_view page;
    std::vector<std::string> selectors;
};

TEST(CosmeticFilters, SelectorsByPageUrl) {
    const Case cases[] = {
        {"example.com##.ad-box", "https://www.example.com/a", {".ad-box"}},
        {"example.com##.ad-box", "https://other.com/", {}},
        {"a.com,b.com##div.promo", "https://b.com/", {"div.promo"}},
        // Simple generics are left to the class/id lookup; complex ones are served by URL.
        {"##.simple\n###banner\n##div[id^=\"ad\"]", "https://any.org/", {"div[id^=\"ad\"]"}},
        {"~example.com##div.banner > a", "https://other.com/", {"div.banner > a"}},
        {"~example.com##div.banner > a", "https://example.com/", {}},
        {"example.com,~shop.example.com##.x > .y", "https://shop.example.com/", {}},
        {"example.com,~shop.example.com##.x > .y", "https://news.example.com/", {".x > .y"}},
        {"google.*##.g-ad > div", "https://www.google.de/search", {".g-ad > div"}},
        {"google.*##.g-ad > div", "https://google.evil.com/", {}},
        // #@# exceptions, by host and everywhere.
        {"##div[id^=\"ad\"]\nexample.com#@#div[id^=\"ad\"]", "https://example.com/", {}},
        {"##div[id^=\"ad\"]\nexample.com#@#div[id^=\"ad\"]", "https://other.com/", {"div[id^=\"ad\"]"}},
        {"example.com##.x > .y\n#@#.x > .y", "https://example.com/", {}},
        // $generichide, $specifichide and $elemhide, evaluated at the page URL.
        {"##a[href*=\"ads\"]\nexample.com##.own\n@@||example.com^$generichide", "https://example.com/", {".own"}},
        {"##a[href*=\"ads\"]\nexample.com##.own\n@@||example.com^$generichide", "https://other.com/",
         {"a[href*=\"ads\"]"}},
        {"##a[href*=\"ads\"]\nexample.com##.own\n@@||example.com^$specifichide", "https://example.com/",
         {"a[href*=\"ads\"]"}},
        {"##a[href*=\"ads\"]\nexample.com##.own\n@@||example.com^$elemhide", "https://example.com/", {}},
        // Procedural, scriptlet, HTML and style rules are not ours to apply.
        {"example.com##.x:has-text(Sponsored)\nexample.com##+js(abort-on-property-read, ads)\n"
         "example.com##^script:has-text(ad)\nexample.com#?#div:has(> a)\nexample.com#$#body { overflow: auto }\n"
         "example.com##div:has(> .ad)",
         "https://example.com/", {}},
        {"example.com##.ad", "not a url", {}},
    };
    for (const Case& c : cases) {
        FilterSet set;
        set.add_filters(c.rules);
        const FilterEngine engine = std::move(set).compile();
        SCOPED_TRACE(std::string(c.rules) + " @ " + std::string(c.page));
        const CosmeticFilters filters = engine.cosmetic_filters(c.page);
        EXPECT_THAT(filters.hide_selectors, UnorderedElementsAreArray(c.selectors));
        EXPECT_THAT(filters.injected_script, IsEmpty());
    }
}

// Host lists are written in any order; a lookup that assumed them sorted missed most of their hosts.
TEST(CosmeticFilters, MultiHostRulesApplyOnEveryHostTheyName) {
    const Case cases[] = {
        {"zeta.test,alpha.test,mid.test,beta.test##.x > .y", "https://zeta.test/", {".x > .y"}},
        {"zeta.test,alpha.test,mid.test,beta.test##.x > .y", "https://alpha.test/", {".x > .y"}},
        {"zeta.test,alpha.test,mid.test,beta.test##.x > .y", "https://mid.test/", {".x > .y"}},
        {"zeta.test,alpha.test,mid.test,beta.test##.x > .y", "https://beta.test/", {".x > .y"}},
        {"zeta.test,alpha.test,mid.test,beta.test##.x > .y", "https://gamma.test/", {}},
        {"##.x > .y\nzeta.test,alpha.test,mid.test,beta.test#@#.x > .y", "https://zeta.test/", {}},
        {"##.x > .y\nzeta.test,alpha.test,mid.test,beta.test#@#.x > .y", "https://alpha.test/", {}},
        {"##.x > .y\nzeta.test,alpha.test,mid.test,beta.test#@#.x > .y", "https://beta.test/", {}},
        {"##.x > .y\nzeta.test,alpha.test,mid.test,beta.test#@#.x > .y", "https://gamma.test/", {".x > .y"}},
        {"~zeta.test,~alpha.test,~mid.test,~beta.test##.x > .y", "https://zeta.test/", {}},
        {"~zeta.test,~alpha.test,~mid.test,~beta.test##.x > .y", "https://alpha.test/", {}},
        {"~zeta.test,~alpha.test,~mid.test,~beta.test##.x > .y", "https://mid.test/", {}},
        {"~zeta.test,~alpha.test,~mid.test,~beta.test##.x > .y", "https://gamma.test/", {".x > .y"}},
        {"zeta.test,alpha.test,~shop.alpha.test,beta.test##.x > .y", "https://shop.alpha.test/", {}},
        {"zeta.test,alpha.test,~shop.alpha.test,beta.test##.x > .y", "https://news.alpha.test/", {".x > .y"}},
    };
    for (const Case& c : cases) {
        FilterSet set;
        set.add_filters(c.rules);
        const FilterEngine engine = std::move(set).compile();
        SCOPED_TRACE(std::string(c.rules) + " @ " + std::string(c.page));
        EXPECT_THAT(engine.cosmetic_filters(c.page).hide_selectors, UnorderedElementsAreArray(c.selectors));
    }
}

TEST(CosmeticFilters, UnsafeSelectorsAreDropped) {
    const std::string_view unsafe[] = {
        "div</style><script>alert(1)</script>",
        "a[href=\"x\"",
        "div:not(.a",
        "div]",
        "div { color: red }",
        "/* x */ div",
        "a[title='it]",
        "div\\",
        "div\\</style\\><script>alert(1)</script>",
        "div\\<\\/style>",
        "a[title=\"\\<\"]",
        "div\\{color:red\\}",
        std::string_view("div\\\0x", 6),
        "div\\\nx",
        // At-rules and statement breaks, raw and escaped.
        "@import url(https://x.test/y.css);",
        "@import 'https://x.test/y.css'",
        ".a;@import url(https://x.test/y.css)",
        "div;",
        "\\40 import url(https://x.test/y.css)",
        "\\@import url(x)",
        "div\\3b x",
        "div\\00003Bx",
        "a[title=\"\\;\"]",
        "a[title='\\40']",
        // Escaped element and block ends, comments in every spelling.
        "div\\3c/style>",
        "div\\3C x",
        "div\\7b x",
        "div\\7D",
        "div\\/\\*",
        "div\\2f*x",
        "div/\\2a x",
        "div --> x",
        "div\\0",
        "div\\d800",
        "div\\110000",
        "div\tx\x01",
        // Unbalanced forms.
        "a[title=\"x\\\"]",
        "div)(",
        "a[x='\\'']]",
        "((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((div))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))",
    };
    for (std::string_view selector : unsafe) {
        SCOPED_TRACE(selector);
        EXPECT_FALSE(is_safe_selector(selector));
        FilterSet set;
        set.add_filter("example.com##" + std::string(selector));
        set.add_filter("##span " + std::string(selector));
        set.add_filter("example.com##.fine");
        const FilterEngine engine = std::move(set).compile();
        EXPECT_THAT(engine.cosmetic_filters("https://example.com/").hide_selectors,
                    UnorderedElementsAreArray(std::vector<std::string>{".fine"}));
    }
    // As the published lists write them: ';' and '@' are text inside a string, escapes of other
    // characters are identifier characters.
    const std::string_view safe[] = {
        "div[data-x='(']",
        "a[href^=\"http://\"]",
        "div:not(.a)",
        "#teaser1[style^=\"width:autopx;\"]",
        "[href*=\"@\"]",
        ".w-1\\/2 > .md\\:flex",
        ".a\\31 23",
        "div[title=\"a\\\"b\"]",
        "div\t> p",
    };
    for (std::string_view selector : safe) {
        SCOPED_TRACE(selector);
        EXPECT_TRUE(is_safe_selector(selector));
    }
    EXPECT_FALSE(is_safe_selector("a[title=\"]{\"]"));
}

TEST(CosmeticFilters, LongSelectorsAndLargeSetsAreBounded) {
    FilterSet set;
    set.add_filter("example.com##." + std::string(kMaxSelectorBytes, 'a'));
    set.add_filter("example.com##." + std::string(kMaxSelectorBytes - 1, 'b'));
    for (std::size_t i = 0; i < kMaxSelectorsPerPage + 5; ++i) set.add_filter("example.com##div.c" + std::to_string(i));
    const FilterEngine engine = std::move(set).compile();
    EXPECT_EQ(engine.statistics().oversized_selectors, 1u);
    const CosmeticFilters filters = engine.cosmetic_filters("https://example.com/");
    EXPECT_EQ(filters.hide_selectors.size(), kMaxSelectorsPerPage);
    EXPECT_EQ(filters.selectors_left_out, 6u);
    EXPECT_EQ(engine.cosmetic_filters("https://other.test/").selectors_left_out, 0u);
}

}  // namespace
}  // namespace pellora::adblock::engine
