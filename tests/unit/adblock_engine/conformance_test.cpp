#include "adblock/engine/filter_engine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pellora::adblock::engine {
namespace {

struct Case {
    std::string_view rules;  // lines separated by '\n'
    std::string_view url;
    std::string_view source;
    std::string_view type;
    bool blocked;
    std::string_view filter;  // the rule a block names; empty when allowed
};

NetworkMatch decide(const FilterEngine& engine, const Case& c) {
    Request request;
    if (!request.parse(c.url, c.source, c.type)) return {};
    return engine.match(request);
}

void run(std::string_view title, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        FilterSet set;
        set.add_filters(c.rules);
        const FilterEngine engine = std::move(set).compile();
        const NetworkMatch match = decide(engine, c);
        SCOPED_TRACE(std::string(title) + ": " + std::string(c.rules) + " | " + std::string(c.url) + " from '" +
                     std::string(c.source) + "' as " + std::string(c.type));
        EXPECT_EQ(match.blocked(), c.blocked);
        if (c.blocked) {
            EXPECT_EQ(match.filter, c.filter);
        }
    }
}

TEST(FilterConformance, PatternsAndAnchors) {
    run("patterns", {
        {"||ads.example.com^", "https://ads.example.com/banner.js", "", "script", true, "||ads.example.com^"},
        {"||ads.example.com^", "https://cdn.ads.example.com:8443/x", "", "script", true, "||ads.example.com^"},
        {"||ads.example.com^", "https://ads.example.com.evil.org/", "", "script", false, ""},
        {"||ads.example.com^", "https://notads.example.com/", "", "script", false, ""},
        {"||ads.example.com^", "https://site.org/?u=https://ads.example.com/", "", "script", false, ""},
        {"||example.com/ads/*.js", "https://www.example.com/ads/x/y.js", "", "script", true, "||example.com/ads/*.js"},
        {"|https://a.com/ad", "https://a.com/advert", "", "image", true, "|https://a.com/ad"},
        {"|https://a.com/ad", "https://x.org/?r=https://a.com/ad", "", "image", false, ""},
        {"swf|", "http://x.com/movie.swf", "", "object", true, "swf|"},
        {"swf|", "http://x.com/movie.swf?v=1", "", "object", false, ""},
        {"/banner/*/img^", "http://x.com/banner/foo/img?size=1", "", "image", true, "/banner/*/img^"},
        {"/banner/*/img^", "http://x.com/banner/foo/img", "", "image", true, "/banner/*/img^"},
        {"/banner/*/img^", "http://x.com/banner/foo/imgs", "", "image", false, ""},
        {"-ad-banner.", "http://x.com/top-ad-banner.png", "", "image", true, "-ad-banner."},
        {"/AdServer/", "http://x.com/adserver/1", "", "script", true, "/AdServer/"},
        {"/AdServer/$match-case", "http://x.com/adserver/1", "", "script", false, ""},
        {"/AdServer/$match-case", "http://x.com/AdServer/1", "", "script", true, "/AdServer/$match-case"},
        {"/banner\\d+\\.gif/", "http://x.com/BANNER12.gif", "", "image", true, "/banner\\d+\\.gif/"},
        {"/banner\\d+\\.gif/", "http://x.com/bannerx.gif", "", "image", false, ""},
        {"/^https:\\/\\/cdn\\.x\\.com\\/[a-z]{4}\\.js$/$script", "https://cdn.x.com/abcd.js", "", "script", true,
         "/^https:\\/\\/cdn\\.x\\.com\\/[a-z]{4}\\.js$/$script"},
        {"evil.example.org", "https://evil.example.org/payload", "", "document", true, "evil.example.org"},
        {"evil.example.org", "https://www.evil.example.org/", "", "other", true, "evil.example.org"},
        {"evil.example.org", "https://x.com/evil.example.org/", "", "other", false, ""},
        {"1.2.3.4", "http://1.2.3.4/x.exe", "", "other", true, "1.2.3.4"},
        {"/\\.js$/", "http://x.com/a.js", "", "script", true, "/\\.js$/"},
        {"/\\.js$/", "http://x.com/a.js?v=1", "", "script", false, ""},
        {"/^https:\\/\\/ads\\./", "https://ads.x.com/", "", "script", true, "/^https:\\/\\/ads\\./"},
        {"/^https:\\/\\/ads\\./", "http://ads.x.com/", "", "script", false, ""},
        {"/^https?:\\/\\/ads\\./", "http://ads.x.com/", "", "script", true, "/^https?:\\/\\/ads\\./"},
        {"/^http:\\/\\/a\\.|b\\.com/", "https://b.com/", "", "script", true, "/^http:\\/\\/a\\.|b\\.com/"},
        {"/app.js?2.0|$script,replace=/a/b/", "https://x.com/app.js?2.0", "", "script", false, ""},
        {"/^https:\\/\\/x\\.com\\//$script,header=etag:/^W\\/\"[0-9a-f]{4}\"$/", "https://x.com/a", "", "script", false, ""},
        {"/^https:\\/\\/x\\.com\\//$script,header=via:/, 1\\.1 google$/", "https://x.com/a", "", "script", false, ""},
        {"/\\/ads\\/$/", "https://x.com/ads/", "", "script", true, "/\\/ads\\/$/"},
        {"/track\\x2fpixel/", "https://x.com/track/pixel", "", "image", true, "/track\\x2fpixel/"},
        {"/(?i)ADS\\.JS/$match-case", "https://x.com/ads.js", "", "script", true, "/(?i)ADS\\.JS/$match-case"},
        {"/xa+b\\.gif/", "https://x.com/xaaab.gif", "", "image", true, "/xa+b\\.gif/"},
        {"/\\/ads\\/$/", "https://x.com/ads/x", "", "script", false, ""},
        {"/\\/ads\\//$script", "https://x.com/ads/x", "", "script", true, "/\\/ads\\//$script"},
        {"/^https?:\\/\\/a\\.[-0-9a-z]+\\.[a-z]{2,3}\\/[0-9a-z]{5}\\.js$/$script", "http://a.cdnhost.com/count.js", "",
         "script", true, "/^https?:\\/\\/a\\.[-0-9a-z]+\\.[a-z]{2,3}\\/[0-9a-z]{5}\\.js$/$script"},
        {"||ads.example.com^", "ads.example.com:443", "", "other", false, ""},
        {"||ads.example.com^", "not a url", "", "other", false, ""},
    });
}

TEST(FilterConformance, ExceptionsImportantAndBadfilter) {
    run("exceptions", {
        {"||ads.example.com^\n@@||ads.example.com/ok^", "https://ads.example.com/ok/1", "", "script", false, ""},
        {"||ads.example.com^\n@@||ads.example.com/ok^", "https://ads.example.com/no/1", "", "script", true,
         "||ads.example.com^"},
        {"||ads.example.com^$important\n@@||ads.example.com^", "https://ads.example.com/", "", "script", true,
         "||ads.example.com^$important"},
        {"||ads.example.com^\n||ads.example.com^$badfilter", "https://ads.example.com/", "", "script", false, ""},
        {"/track.js$script\n/track.js$script,badfilter", "https://x.com/track.js", "", "script", false, ""},
        {"/track.js$script\n/track.js$badfilter", "https://x.com/track.js", "", "script", true, "/track.js$script"},
        {"||c.com^$third-party\n||c.com^$3p,badfilter", "https://c.com/", "https://site.org/", "script", false, ""},
        {"/x.js$script,domain=a.com|b.com\n/x.js$domain=b.com|a.com,script,badfilter", "https://c.com/x.js",
         "https://a.com/", "script", false, ""},
        {"||w.com^\n@@||w.com^$generichide", "https://w.com/x.js", "", "script", true, "||w.com^"},
    });
}

TEST(FilterConformance, PartyByRegistrableDomain) {
    run("party", {
        {"||t.com^$third-party", "https://t.com/p.gif", "https://site.org/", "image", true, "||t.com^$third-party"},
        {"||t.com^$third-party", "https://t.com/p.gif", "https://www.t.com/", "image", false, ""},
        {"||t.com^$third-party", "https://t.com/p.gif", "", "image", false, ""},
        {"||t.com^$3p", "https://cdn.t.com/p.gif", "https://site.org/", "image", true, "||t.com^$3p"},
        {"||t.com^$1p", "https://cdn.t.com/p.gif", "https://www.t.com/", "image", true, "||t.com^$1p"},
        {"||t.com^$~third-party", "https://cdn.t.com/p.gif", "https://site.org/", "image", false, ""},
        {"||cdn.example.co.uk^$third-party", "https://cdn.example.co.uk/a", "https://www.example.co.uk/", "script",
         false, ""},
        {"||cdn.example.co.uk^$third-party", "https://cdn.example.co.uk/a", "https://other.co.uk/", "script", true,
         "||cdn.example.co.uk^$third-party"},
    });
}

TEST(FilterConformance, DomainOptionMostSpecificWins) {
    run("domain", {
        {"||d.com^$domain=a.com|~b.a.com", "https://d.com/x", "https://x.a.com/", "script", true,
         "||d.com^$domain=a.com|~b.a.com"},
        {"||d.com^$domain=a.com|~b.a.com", "https://d.com/x", "https://c.b.a.com/", "script", false, ""},
        {"||d.com^$domain=a.com|~b.a.com", "https://d.com/x", "https://other.org/", "script", false, ""},
        {"||d.com^$domain=a.com|~b.a.com", "https://d.com/x", "", "script", false, ""},
        {"||d.com^$domain=~a.com|b.a.com", "https://d.com/x", "https://b.a.com/", "script", true,
         "||d.com^$domain=~a.com|b.a.com"},
        {"||e.com^$domain=~a.com", "https://e.com/x", "https://other.org/", "script", true, "||e.com^$domain=~a.com"},
        {"||e.com^$domain=~a.com", "https://e.com/x", "https://www.a.com/", "script", false, ""},
        {"||f.com^$from=a.com", "https://f.com/x", "https://a.com/", "script", true, "||f.com^$from=a.com"},
        {"||g.com^$domain=google.*", "https://g.com/x", "https://www.google.co.uk/", "script", true,
         "||g.com^$domain=google.*"},
        {"||g.com^$domain=google.*", "https://g.com/x", "https://google.evil.com/", "script", false, ""},
        {"*$script,domain=h.org", "https://cdn.any.net/lib.js", "https://h.org/", "script", true,
         "*$script,domain=h.org"},
        {"*$script,domain=h.org", "https://cdn.any.net/lib.js", "https://i.org/", "script", false, ""},
        {"*$script,domain=shop.*", "https://cdn.any.net/lib.js", "https://www.shop.co.uk/", "script", true,
         "*$script,domain=shop.*"},
        {"*$script,domain=shop.*", "https://cdn.any.net/lib.js", "https://shop.example.com/", "script", false, ""},
    });
}

TEST(FilterConformance, RequestTypes) {
    run("types", {
        {"||s.com^$script", "https://s.com/a", "", "script", true, "||s.com^$script"},
        {"||s.com^$script", "https://s.com/a", "", "image", false, ""},
        {"||s.com^$~script", "https://s.com/a", "", "image", true, "||s.com^$~script"},
        {"||s.com^$~script", "https://s.com/a", "", "script", false, ""},
        {"||s.com^$image", "https://s.com/a", "", "image", true, "||s.com^$image"},
        {"||s.com^$stylesheet", "https://s.com/a", "", "stylesheet", true, "||s.com^$stylesheet"},
        {"||s.com^$css", "https://s.com/a", "", "stylesheet", true, "||s.com^$css"},
        {"||s.com^$xmlhttprequest", "https://s.com/a", "", "xmlhttprequest", true, "||s.com^$xmlhttprequest"},
        {"||s.com^$xhr", "https://s.com/a", "", "xmlhttprequest", true, "||s.com^$xhr"},
        {"||s.com^$subdocument", "https://s.com/a", "", "subdocument", true, "||s.com^$subdocument"},
        {"||s.com^$frame", "https://s.com/a", "", "frame", true, "||s.com^$frame"},
        {"||s.com^$media", "https://s.com/a", "", "media", true, "||s.com^$media"},
        {"||s.com^$font", "https://s.com/a", "", "font", true, "||s.com^$font"},
        {"||s.com^$object", "https://s.com/a", "", "object", true, "||s.com^$object"},
        {"||s.com^$ping", "https://s.com/a", "", "ping", true, "||s.com^$ping"},
        {"||s.com^$websocket", "wss://s.com/a", "", "websocket", true, "||s.com^$websocket"},
        {"||s.com^$other", "https://s.com/a", "", "Document", true, "||s.com^$other"},
        {"||s.com^$document", "https://s.com/a", "", "document", true, "||s.com^$document"},
        {"||s.com^$document", "https://s.com/a", "", "script", false, ""},
        {"||s.com^$all", "https://s.com/a", "", "document", true, "||s.com^$all"},
        {"||s.com^", "https://s.com/a", "", "document", true, "||s.com^"},
        {"||s.com^$popup", "https://s.com/a", "", "document", false, ""},
        {"||s.com^$popup", "https://s.com/a", "", "other", false, ""},
    });
}

TEST(FilterConformance, ModifyingAndUnknownOptionsDropTheRule) {
    run("dropped", {
        {"||r.com^$redirect=noopjs", "https://r.com/a.js", "", "script", true, "||r.com^$redirect=noopjs"},
        {"||r.com^$redirect-rule=noopjs", "https://r.com/a.js", "", "script", false, ""},
        {"||m.com^$removeparam=utm_source", "https://m.com/?utm_source=x", "", "document", false, ""},
        {"||m.com^$csp=script-src 'none'", "https://m.com/", "", "document", false, ""},
        {"||m.com^$replace=/a/b/", "https://m.com/", "", "document", false, ""},
        {"||m.com^$header=x-ad", "https://m.com/", "", "document", false, ""},
        {"||m.com^$permissions=camera=()", "https://m.com/", "", "document", false, ""},
        {"||m.com^$cookie", "https://m.com/", "", "document", false, ""},
        {"||m.com^$frobnicate", "https://m.com/", "", "document", false, ""},
        {"||m.com^$generichide", "https://m.com/", "", "document", false, ""},
    });
}

TEST(FilterConformance, LongUrlKeepsEveryToken) {
    std::string url = "https://cdn.example.org/combo?";
    for (int i = 0; i < 400; ++i) url += "m" + std::to_string(i) + "&";
    url += "u=/tracker-core.js";
    FilterSet set;
    set.add_filter("/tracker-core.js");
    const FilterEngine engine = std::move(set).compile();
    Request request;
    ASSERT_TRUE(request.parse(url, "", "script"));
    EXPECT_TRUE(engine.match(request).blocked());
}

// Token-less regex rules are tried together in one pass; each still keeps its own options.
TEST(FilterConformance, TokenlessRegexRulesKeepTheirOptions) {
    run("token-less regexes", {
        {"/[0-9]{6}[a-z]$/", "https://a.test/x/123456q", "", "image", true, "/[0-9]{6}[a-z]$/"},
        {"/[0-9]{6}[a-z]$/", "https://a.test/x/12345q", "", "image", false, ""},
        {"/[0-9]{6}[A-Z]$/$match-case", "https://a.test/x/123456q", "", "image", false, ""},
        {"/[0-9]{6}[A-Z]$/$match-case", "https://a.test/x/123456Q", "", "image", true, "/[0-9]{6}[A-Z]$/$match-case"},
        {"/[0-9]{6}[A-Z]$/", "https://a.test/x/123456q", "", "image", true, "/[0-9]{6}[A-Z]$/"},
        {"/[0-9]{6}[a-z]$/$script", "https://a.test/x/123456q", "", "image", false, ""},
        {"/[0-9]{6}[a-z]$/$domain=~b.test", "https://a.test/x/123456q", "https://b.test/", "image", false, ""},
        {"/[0-9]{6}[a-z]$/\n@@/[0-9]{6}q/", "https://a.test/x/123456q", "", "image", false, ""},
    });
    // Thousands of them still decide correctly, and none is dropped from the fallback count.
    FilterSet set;
    for (int i = 0; i < 3000; ++i) {
        set.add_filter("/[a-z]{" + std::to_string(i % 60 + 1) + "}[0-9]{" + std::to_string(i / 60 + 2) + "}[.]$/");
    }
    set.add_filter("/[0-9]{1000}[a-z]$/");
    const FilterEngine engine = std::move(set).compile();
    EXPECT_EQ(engine.statistics().fallback_rules, 3001u);
    for (const auto& [url, blocked] : std::initializer_list<std::pair<std::string, bool>>{
             {"https://a.test/" + std::string(5000, '1') + "q", true},
             {"https://a.test/" + std::string(5000, '1') + "Q/", false},
             {"https://a.test/" + std::string(60, 'q') + std::string(51, '1') + ".", true},
             {"https://a.test/" + std::string(60, 'q') + std::string(52, '1') + ".", false}}) {
        Request request;
        ASSERT_TRUE(request.parse(url, "", "other"));
        EXPECT_EQ(engine.match(request).blocked(), blocked) << url.substr(url.size() - 3);
    }
}

}  // namespace
}  // namespace pellora::adblock::engine
