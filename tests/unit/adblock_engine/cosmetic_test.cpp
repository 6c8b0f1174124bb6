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
    for (std::string_view selector : {"a[title=\"]{\"]", "div[data-x='(']", "a[href^=\"http://\"]", "div:not(.a)"}) {
        SCOPED_TRACE(selector);
        EXPECT_EQ(is_safe_selector(selector), std::string_view(selector).find('{') == std::string_view::npos);
    }
}

}  // namespace
}  // namespace pellora::adblock::engine
