// Real pages through the proxy in Debian's Chromium and Firefox ESR, with the root installed after
// both browsers' profiles exist: page shapes whose start a literal search misreads, and hostile
// hiding rules. Each page's own script reports what it saw to the origin, which logs it.
#include "adblock/proxy/page_injection.hpp"
#include "browser_stage.hpp"
#include "private_namespaces.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace pellora::adblock::proxy::testing {
namespace {

using testing_support::in_private_namespaces;

enum class Browser { Chromium, Firefox };

std::string browser_name(const ::testing::TestParamInfo<Browser>& info) {
    return info.param == Browser::Chromium ? "Chromium" : "Firefox";
}

// The page's own script, at the end of its document: what it sees goes to /report/NAME.
std::string probe(const std::string& name, const std::string& extra = "''") {
    return "<script>(function () {\n"
           "  var ad = document.querySelector('.ad');\n"
           "  var field = document.querySelector('textarea');\n"
           "  var report = 'mode=' + document.compatMode + '&own=' + (window.own || '') +\n"
           "    '&hidden=' + (ad && getComputedStyle(ad).display === 'none' ? 1 : 0) +\n"
           "    '&field=' + encodeURIComponent(field ? field.value : '') +\n"
           "    '&attr=' + encodeURIComponent(document.head.getAttribute('data-x') || '') + " + extra + ";\n"
           "  var request = new XMLHttpRequest();\n"
           "  request.open('GET', '/report/" + name + "?' + report, false);\n"
           "  request.send();\n"
           "})();</script>";
}

const std::string kOwn = "<script>window.own = 'ok';</script>";
const std::string kAd = "<div class=\"ad\">ad</div>";

struct Shape {
    std::string name;
    std::string html;
    std::string report;  // the query the page's script sends
};

std::vector<Shape> shapes() {
    const std::string fine = "mode=CSS1Compat&own=ok&hidden=1&field=&attr=";
    return {
        {"script-string",
         "<!DOCTYPE html><html><head><title>t</title><script>window.own = '</head>' && 'ok';</script></head><body>" +
             kAd + probe("script-string") + "</body></html>",
         fine},
        {"comment",
         "<!DOCTYPE html><html><head><!-- </head> --><title>t</title>" + kOwn + "</head><body>" + kAd +
             probe("comment") + "</body></html>",
         fine},
        {"textarea", "<!DOCTYPE html><title>t</title>" + kOwn + "<textarea>a</head>b</textarea>" + kAd + probe("textarea"),
         "mode=CSS1Compat&own=ok&hidden=1&field=a%3C%2Fhead%3Eb&attr="},
        {"head-attribute",
         "<!DOCTYPE html><html><HEAD data-x=\"a>b\"><title>t</title>" + kOwn + "</HEAD><body>" + kAd +
             probe("head-attribute") + "</body></html>",
         "mode=CSS1Compat&own=ok&hidden=1&field=&attr=a%3Eb"},
        {"no-head", "<!DOCTYPE html><meta charset=\"utf-8\"><title>t</title>" + kOwn + kAd + probe("no-head"), fine},
        {"upper-case",
         "<!DOCTYPE HTML><HTML><HEAD><TITLE>t</TITLE>" + kOwn + "</HEAD><BODY>" + kAd + probe("upper-case") +
             "</BODY></HTML>",
         fine},
        {"bom",
         "\xef\xbb\xbf<!DOCTYPE html><html><head><title>t</title>" + kOwn + "</head><body>" + kAd + probe("bom") +
             "</body></html>",
         fine},
        {"quirks", "<html><head><title>t</title>" + kOwn + "</head><body>" + kAd + probe("quirks") + "</body></html>",
         "mode=BackCompat&own=ok&hidden=1&field=&attr="},
    };
}

// A top page that frames every shape and loads a blocked image.
std::string frame_page(const std::vector<Shape>& frames) {
    std::string html = "<!DOCTYPE html><html><head><title>shapes</title></head><body><img src=\"/ads/banner.gif\">";
    for (const Shape& shape : frames) html += "<iframe src=\"/shape/" + shape.name + "\"></iframe>";
    return html + "</body></html>";
}

class BrowserPages : public ::testing::TestWithParam<Browser> {
protected:
    DesktopHome home;

    // The page at `path` loaded once; false when the browser failed to run or to load it.
    bool load(const Stage& stage, const std::string& path) const {
        if (GetParam() == Browser::Chromium) return !home.chromium_dom(stage.proxy_port(), stage.url(path)).empty();
        return home.firefox_load(stage.url(path));
    }

    // In private namespaces: the stage on `rules` (given the origin's port), the browser's profile
    // made first, then the root installed as a user installs it; then `body`.
    ::testing::AssertionResult after_install(const std::function<std::string(unsigned short)>& rules,
                                             const std::function<std::string(Stage&)>& body) {
        return in_private_namespaces([&]() -> std::string {
            if (auto failed = prepare_sandbox(); !failed.empty()) return failed;
            Stage stage;
            if (auto failed = stage.start(rules(stage.origin.port())); !failed.empty()) return failed;
            if (GetParam() == Browser::Firefox) {
                if (auto failed = home.make_firefox_profile(stage.proxy_port()); !failed.empty()) return failed;
            }
            auto installed = stage.manager.install_root_ca(home.user());
            if (!installed) return "install: " + installed.error().full();
            return body(stage);
        });
    }
};

std::string reports_differ(const Stage& stage, const std::vector<Shape>& expected) {
    std::string differences;
    for (const Shape& shape : expected) {
        const auto got = stage.origin.targets_starting_with("/report/" + shape.name + "?");
        const std::string want = "/report/" + shape.name + "?" + shape.report;
        if (got.size() != 1 || got[0] != want) differences += "\n  want " + want + (got.empty() ? ", got none" : ", got " + got[0]);
    }
    return differences;
}

TEST_P(BrowserPages, EveryPageShapeKeepsItsScriptsFieldsAndModeAndIsHidden) {
    EXPECT_TRUE(after_install([](unsigned short) { return std::string(kOriginName) + "##.ad\n/ads/banner\n"; },
                              [&](Stage& stage) -> std::string {
        const std::vector<Shape> table = shapes();
        for (const Shape& shape : table) stage.origin.set_page("/shape/" + shape.name, shape.html);
        stage.origin.set_page("/shapes", frame_page(table));
        if (!load(stage, "/shapes")) return "the browser failed";
        if (stage.origin.hits("/shapes") != 1) return "the top page was not requested";
        if (stage.origin.hits("/ads/banner.gif") != 0) return "the ad reached the origin";
        if (auto differences = reports_differ(stage, table); !differences.empty()) return "reports:" + differences;
        return "";
    }));
}

// Without the root, the same browser gets no page: the trust comes from the install alone.
TEST_P(BrowserPages, WithoutTheRootNoPageLoads) {
    EXPECT_TRUE(in_private_namespaces([&]() -> std::string {
        if (auto failed = prepare_sandbox(); !failed.empty()) return failed;
        Stage stage;
        if (auto failed = stage.start(); !failed.empty()) return failed;
        if (GetParam() == Browser::Firefox) {
            if (auto failed = home.make_firefox_profile(stage.proxy_port()); !failed.empty()) return failed;
        }
        stage.origin.set_page("/alone", "<!DOCTYPE html><title>t</title>" + probe("alone"));
        if (GetParam() == Browser::Chromium) (void)load(stage, "/alone");
        else (void)home.firefox_load(stage.url("/alone"), std::chrono::seconds(15));
        return stage.origin.targets_starting_with("/report/").empty() ? "" : "a page loaded without the root";
    }));
}

// Firefox keeps its own store: with the root in the system store alone the proxy intercepts and
// Firefox refuses the page; the profile step is what makes it trusted.
TEST(Firefox, WithTheRootOnlyInTheSystemStoreGetsNoPage) {
    DesktopHome home;
    EXPECT_TRUE(in_private_namespaces([&]() -> std::string {
        if (auto failed = prepare_sandbox(); !failed.empty()) return failed;
        Stage stage;
        if (auto failed = stage.start(); !failed.empty()) return failed;
        if (auto failed = home.make_firefox_profile(stage.proxy_port()); !failed.empty()) return failed;
        if (!stage.manager.install_root_ca(std::nullopt)) return "system install failed";
        stage.origin.set_page("/alone", "<!DOCTYPE html><title>t</title>" + probe("alone"));
        (void)home.firefox_load(stage.url("/alone"), std::chrono::seconds(15));
        if (!stage.origin.targets_starting_with("/report/").empty()) return "Firefox trusted the system store";
        return stage.proxy->leaf_cache_counters().issued > 0 ? "" : "the proxy did not intercept";
    }));
}

struct Hostile {
    std::string rules;
    std::string page;
};

// Hostile selectors around valid ones: each valid one has an element to hide. The at-rules point at
// /leak on the origin itself, so any style sheet they load shows up in its log.
Hostile hostile_rules(unsigned short origin_port) {
    const std::string leak = "https://" + std::string(kOriginName) + ":" + std::to_string(origin_port) + "/leak/";
    const std::vector<std::string> hostile = {
        "@import url(" + leak + "first.css);",
        "@import '" + leak + "quoted.css';",
        ".zz;@import url(" + leak + "later.css)",
        ".zz, @import url(" + leak + "listed.css)",
        "\\40 import url(" + leak + "escaped-at.css)",
        "div\\3b @import url(" + leak + "escaped-semicolon.css)",
        "div\\3c /style\\3e <link rel=stylesheet href=" + leak + "raw-lt.css>",
        "div\\3c /style\\3e",
        "div\\7b background: url(" + leak + "escaped-brace.png) \\7d",
        "div\\7d @import url(" + leak + "escaped-close.css)",
        "div/* x",
        "div\\2f\\2a x",
        "div --> x",
        "div[title=\"x",
        "div:not(.a",
        "div)",
        ".v:no-such-pseudo",
        "a:is(",
        "." + std::string(1 << 20, 'h'),
    };
    const std::vector<std::pair<std::string, std::string>> valid = {
        {".ad", "<div class=\"ad\">1</div>"},
        {"#ad-id", "<div id=\"ad-id\">2</div>"},
        {"div[data-ad=\"a;b@c\"]", "<div data-ad=\"a;b@c\">3</div>"},
        {".w-1\\/2", "<div class=\"w-1/2\">4</div>"},
        {"a[href*=\"@\"]", "<a href=\"mailto:x@y.test\">5</a>"},
    };
    Hostile result;
    for (const std::string& selector : hostile) result.rules += std::string(kOriginName) + "##" + selector + "\n";
    for (const auto& [selector, element] : valid) result.rules += std::string(kOriginName) + "##" + selector + "\n";
    std::string elements;
    std::string checks = "''";
    for (std::size_t i = 0; i < valid.size(); ++i) {
        elements += valid[i].second;
        checks += " + (getComputedStyle(document.querySelectorAll('body > *')[" + std::to_string(i) +
                  "]).display === 'none' ? 1 : 0)";
    }
    result.page = "<!DOCTYPE html><html><head><title>hostile</title></head><body>" + elements +
                  probe("hostile", "'&each=' + " + checks) + "</body></html>";
    return result;
}

TEST_P(BrowserPages, HostileSelectorsLoadNothingAndLeaveEveryValidOneHiding) {
    std::string page;
    EXPECT_TRUE(after_install(
        [&](unsigned short port) {
            Hostile hostile = hostile_rules(port);
            page = hostile.page;
            return hostile.rules;
        },
        [&](Stage& stage) -> std::string {
            stage.origin.set_page("/hostile", page);
            if (!load(stage, "/hostile")) return "the browser failed";
            if (auto leaked = stage.origin.targets_starting_with("/leak/"); !leaked.empty()) return "loaded " + leaked[0];
            const auto report = stage.origin.targets_starting_with("/report/hostile?");
            if (report.size() != 1) return "no report from the page";
            return report[0] == "/report/hostile?mode=CSS1Compat&own=&hidden=1&field=&attr=&each=11111"
                       ? ""
                       : "report " + report[0];
        }));
}

// 100,000 rules for one host: the page still loads, with a style block within its bound.
TEST_P(BrowserPages, ARuleFloodForOneHostStaysBounded) {
    EXPECT_TRUE(after_install(
        [](unsigned short) {
            std::string rules = std::string(kOriginName) + "##.ad\n";
            for (int i = 0; i < 100'000; ++i) rules += std::string(kOriginName) + "##.flood-" + std::to_string(i) + "\n";
            return rules;
        },
        [&](Stage& stage) -> std::string {
            const std::string size = "'&css=' + document.getElementById('pellora-cosmetic').textContent.length";
            stage.origin.set_page("/flood", "<!DOCTYPE html><html><head><title>flood</title></head><body>"
                                                "<div class=\"flood-7\">x</div>" + probe("flood", size) +
                                                "</body></html>");
            if (!load(stage, "/flood")) return "the browser failed";
            const auto report = stage.origin.targets_starting_with("/report/flood?");
            if (report.size() != 1) return "no report from the page";
            const std::size_t css = std::stoul(report[0].substr(report[0].find("&css=") + 5));
            return css > 0 && css <= kMaxStyleBlockBytes ? "" : "style block of " + std::to_string(css) + " bytes";
        }));
}

INSTANTIATE_TEST_SUITE_P(Browsers, BrowserPages, ::testing::Values(Browser::Chromium, Browser::Firefox), browser_name);

}  // namespace
}  // namespace pellora::adblock::proxy::testing
