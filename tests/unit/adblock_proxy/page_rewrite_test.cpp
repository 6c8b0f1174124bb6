#include "adblock/proxy/blocked_response.hpp"
#include "adblock/proxy/body_codec.hpp"
#include "adblock/proxy/html_rewrite.hpp"
#include "adblock/proxy/page_injection.hpp"
#include "adblock/proxy/request_type.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace pellora::adblock::proxy {
namespace {

namespace http = boost::beast::http;
using ::testing::HasSubstr;
using ::testing::Not;

engine::CosmeticResult hiding(std::vector<std::string> selectors, std::string script = {}) {
    return {std::move(selectors), {}, std::move(script)};
}

std::string shield_block() {
    return "\n<script id=\"pellora-webrtc-shield\">" + std::string(webrtc_shield_script()) + "</script>\n";
}

TEST(BlockedResponse, EachTypeGetsItsPlaceholder) {
    struct Case {
        const char* type;
        unsigned status;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };
    const std::string gif(reinterpret_cast<const char*>(kTransparentGif), 43);
    const Case cases[] = {
        {"image", 200, {{"content-type", "image/gif"}, {"content-length", "43"}, {"cache-control", "no-cache"}}, gif},
        {"script", 200,
         {{"content-type", "application/javascript"}, {"content-length", "0"}, {"cache-control", "no-cache"}}, ""},
        {"stylesheet", 200, {{"content-type", "text/css"}, {"content-length", "0"}, {"cache-control", "no-cache"}}, ""},
        {"font", 204, {{"cache-control", "no-cache"}}, ""},
        {"xmlhttprequest", 204, {{"cache-control", "no-cache"}}, ""},
        {"document", 204, {{"cache-control", "no-cache"}}, ""},
        {"Image", 204, {{"cache-control", "no-cache"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const Response response = build_blocked_response(c.type);
        EXPECT_EQ(response.result_int(), c.status);
        std::vector<std::pair<std::string, std::string>> headers;
        for (const auto& field : response) headers.emplace_back(field.name_string(), field.value());
        EXPECT_EQ(headers, c.headers);
        EXPECT_EQ(response.body(), c.body);
    }
    EXPECT_EQ(gif.substr(0, 6), "GIF89a");
    EXPECT_EQ(gif.back(), ';');
}

TEST(InjectCosmeticFilters, PlacesTheBlocksAsABrowserReadsTheDocumentStart) {
    const std::string style =
        "\n<style id=\"pellora-cosmetic\">\n.ad { display: none !important; }\n#banner { display: none !important; }\n"
        "</style>\n";
    const std::string scriptlet = "\n<script id=\"pellora-scriptlet\">run();</script>\n";
    const std::string shield = shield_block();
    const std::string scripts = scriptlet + shield;
    const std::string doctype = "<!DOCTYPE html>";
    struct Case {
        const char* name;
        std::string html;
        std::string script;
        std::string expected;
    };
    const Case cases[] = {
        {"head and body", "<html><head><title>t</title></head><body>x</body></html>", "run();",
         "<html><head>" + scripts + "<title>t</title>" + style + "</head><body>x</body></html>"},
        {"capital tags", "<HTML><HEAD><TITLE>t</TITLE></HEAD><BODY>x</BODY></HTML>", "run();",
         "<HTML><HEAD>" + scripts + "<TITLE>t</TITLE>" + style + "</HEAD><BODY>x</BODY></HTML>"},
        {"head with attributes", "<head lang=\"en\"><meta></head>", "",
         "<head lang=\"en\">" + shield + "<meta>" + style + "</head>"},
        {"'>' in a quoted head attribute", "<HEAD data-x=\"a>b\" data-y='c>d'><meta></HEAD>", "",
         "<HEAD data-x=\"a>b\" data-y='c>d'>" + shield + "<meta>" + style + "</HEAD>"},
        {"no head, a body", "<body class=\"a\">x</body>", "", shield + style + "<body class=\"a\">x</body>"},
        {"no head, after the doctype", doctype + "<meta charset=utf-8><p>x", "run();",
         doctype + scripts + style + "<meta charset=utf-8><p>x"},
        {"no head, after comments, doctype and html tag", "<!-- a --><!doctype html>\n<html lang=en>\n<title>t</title>",
         "", "<!-- a --><!doctype html>\n<html lang=en>" + shield + style + "\n<title>t</title>"},
        {"byte-order mark before the doctype", "\xef\xbb\xbf" + doctype + "<p>x", "",
         "\xef\xbb\xbf" + doctype + shield + style + "<p>x"},
        {"neither head nor body", "plain text", "run();", scripts + style + "plain text"},
        {"'</head>' in a script string", doctype + "<head><script>var s = \"</head>\";</script></head><body>",
         "", doctype + "<head>" + shield + "<script>var s = \"</head>\";</script>" + style + "</head><body>"},
        {"'</head>' in a comment", "<head><!-- </head> --><meta></head>", "",
         "<head>" + shield + "<!-- </head> --><meta>" + style + "</head>"},
        {"'</head>' in a textarea, no head end", doctype + "<title>t</title><p><textarea></head></textarea>", "",
         doctype + shield + style + "<title>t</title><p><textarea></head></textarea>"},
        {"'<head>' in a comment before the head", "<!-- <head> --><head><meta></head>", "",
         "<!-- <head> --><head>" + shield + "<meta>" + style + "</head>"},
        {"'<header>' is not the head", "<header>x</header><head></head>", "",
         shield + "<header>x</header><head>" + style + "</head>"},
        {"a script end tag spelt in capitals", "<head><script>a()</SCRIPT ></head>", "",
         "<head>" + shield + "<script>a()</SCRIPT >" + style + "</head>"},
        {"head tag never ends", "<p>x</p><head", "run();", scripts + style + "<p>x</p><head"},
        {"the head's own tag never ends", "<head data-x=\"</head><body>", "run();", style + "<head data-x=\"</head><body>"},
        {"a head end before the head", "</head><head>", "", shield + style + "</head><head>"},
        {"non-ASCII before the head end", "<head>\xc8\xba\xc8\xba</head>", "",
         "<head>" + shield + "\xc8\xba\xc8\xba" + style + "</head>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(inject_cosmetic_filters(c.html, hiding({".ad", "#banner"}, c.script)), c.expected);
    }
    // Only a script: no style block, the shield and the scriptlet still.
    EXPECT_EQ(inject_cosmetic_filters("<head></head>", hiding({}, "run();")), "<head>" + scripts + "</head>");
}

TEST(InjectCosmeticFilters, WritesStyleRulesAfterTheHideRules) {
    engine::CosmeticResult cosmetic = hiding({".a"});
    cosmetic.style_rules = {{".b", {"color: red", "margin: 0"}}};
    EXPECT_THAT(inject_cosmetic_filters("<head></head>", cosmetic),
                HasSubstr(".a { display: none !important; }\n.b { color: red; margin: 0 !important; }\n</style>"));
}

// The writer is the last guard of what reaches the page: whatever selectors it is handed, the style
// block holds only complete rules, within its size bound.
TEST(InjectCosmeticFilters, WritesOnlySafeSelectorsWithinTheStyleBound) {
    const std::string page = inject_cosmetic_filters(
        "<head></head>", hiding({"@import url(https://x.test/y.css);", ".ok", "a</style><script>", "b{color:red}"}));
    EXPECT_THAT(page, HasSubstr("<style id=\"pellora-cosmetic\">\n.ok { display: none !important; }\n</style>"));
    EXPECT_THAT(page, Not(HasSubstr("@import")));

    std::vector<std::string> many;
    const std::string padding(1000, 'x');
    for (int i = 0; i < 2000; ++i) many.push_back(".a" + std::to_string(i) + padding);
    const engine::CosmeticResult cosmetic = hiding(many);
    const std::string bounded = inject_cosmetic_filters("<head></head>", cosmetic);
    EXPECT_LE(bounded.size(), kMaxStyleBlockBytes + 6000);
    EXPECT_GT(selectors_past_style_bound(cosmetic), 0u);
    EXPECT_EQ(selectors_past_style_bound(hiding({".a", ".b"})), 0u);
    EXPECT_THAT(bounded, HasSubstr(".a0" + padding + " {"));
}

TEST(FindCaseInsensitive, ComparesOnlyAsciiLettersLoosely) {
    EXPECT_EQ(find_case_insensitive("xx<HeAd>", "<head>"), 2u);
    EXPECT_EQ(find_case_insensitive("\xc3\x84<head", "<head"), 2u);
    EXPECT_EQ(find_case_insensitive("<hea", "<head"), std::nullopt);
}

TEST(BodyCodec, RoundTripsEveryEncodingAndNamesItsFailures) {
    const std::string page(20000, 'a');
    for (const char* encoding : {"gzip", "x-gzip", "deflate", "br", "identity", ""}) {
        SCOPED_TRACE(encoding);
        auto encoded = recompress_body(page, encoding);
        ASSERT_TRUE(encoded);
        auto decoded = decompress_body(*encoded, encoding, 1 << 20);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, page);
        if (std::string_view(encoding).size() > 0 && std::string_view(encoding) != "identity") {
            EXPECT_LT(encoded->size(), page.size());
            EXPECT_FALSE(decompress_body(*encoded, encoding, page.size() - 1)) << "decoded cap ignored";
        }
    }
    EXPECT_EQ(recompress_body("x", "gzip")->substr(0, 2), "\x1f\x8b");
    struct Failure {
        const char* encoding;
        std::string body;
        const char* message;
    };
    const Failure failures[] = {
        {"gzip", "not gzip", "Failed to decompress gzip body"},
        {"deflate", *recompress_body(page, "gzip"), "Failed to decompress deflate body"},
        {"br", "\xff\xff\xff", "Failed to decompress brotli body"},
        {"zstd", "x", "Unsupported content encoding: zstd"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.encoding);
        auto result = decompress_body(f.body, f.encoding, 1 << 20);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, f.message);
    }
    EXPECT_EQ(recompress_body("x", "zstd").error().message, "Unsupported content encoding for recompression: zstd");
    // A truncated gzip stream is an error, not a shorter page.
    auto gz = *recompress_body(page, "gzip");
    EXPECT_FALSE(decompress_body(gz.substr(0, gz.size() - 10), "gzip", 1 << 20));
}

Response html_response(std::string body, const char* encoding) {
    Response response{http::status::ok, 11};
    response.set("content-type", "text/html; charset=utf-8");
    if (*encoding) response.set("content-encoding", encoding);
    response.set("transfer-encoding", "chunked");
    response.body() = *recompress_body(body, encoding);
    return response;
}

TEST(RewriteHtmlResponse, ReencodesAndRepairsTheFraming) {
    const std::string page = "<html><head></head><body>" + std::string(3000, 'x') + "</body></html>";
    for (const char* encoding : {"gzip", "deflate", "br", "", "GZIP"}) {
        SCOPED_TRACE(encoding);
        const std::string lower = std::string(encoding) == "GZIP" ? "gzip" : encoding;
        Response response = html_response(page, lower.c_str());
        if (*encoding) response.set("content-encoding", encoding);
        rewrite_html_response(response, hiding({".ad"}), "https://a.test/");
        EXPECT_EQ(response.count("transfer-encoding"), 0u);
        EXPECT_EQ(response["content-length"], std::to_string(response.body().size()));
        EXPECT_EQ(response["content-encoding"], encoding);
        auto decoded = decompress_body(response.body(), lower, 1 << 20);
        ASSERT_TRUE(decoded);
        EXPECT_THAT(*decoded, HasSubstr(".ad { display: none !important; }"));
        EXPECT_THAT(*decoded, HasSubstr("pellora-webrtc-shield"));
    }
}

TEST(RewriteHtmlResponse, PassesThroughWhatItCannotRewrite) {
    struct Case {
        const char* name;
        Response response;
    };
    Response zstd = html_response("<head></head>", "");
    zstd.set("content-encoding", "zstd");
    Response latin1 = html_response("<head></head>caf\xe9", "");
    Response bomb = html_response(std::string(kMaxDecodedHtml + 1, ' '), "gzip");
    Response too_large = html_response(std::string(kMaxHtmlBody + 1, ' '), "");
    const Case cases[] = {{"zstd", zstd}, {"ISO-8859-1", latin1}, {"decodes too large", bomb}, {"too large", too_large}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Response response = c.response;
        rewrite_html_response(response, hiding({".ad"}), "");
        EXPECT_EQ(response.body(), c.response.body());
        EXPECT_EQ(response.base()["transfer-encoding"], "chunked");
    }
    Response at_limit = html_response(std::string(kMaxHtmlBody, ' '), "");
    rewrite_html_response(at_limit, hiding({".ad"}), "");
    EXPECT_GT(at_limit.body().size(), kMaxHtmlBody);
}

TEST(IsRewritableHtml, LeavesBodilessAnswersAndOtherTypesAlone) {
    http::fields html;
    html.set("content-type", "text/html; charset=utf-8");
    http::fields capital;
    capital.set("content-type", "Text/HTML");
    http::fields xhtml;
    xhtml.set("content-type", "application/xhtml+xml");
    EXPECT_TRUE(is_rewritable_html(http::verb::get, 200, html));
    EXPECT_TRUE(is_rewritable_html(http::verb::post, 404, html));
    for (unsigned status : {100u, 101u, 204u, 304u}) EXPECT_FALSE(is_rewritable_html(http::verb::get, status, html));
    EXPECT_FALSE(is_rewritable_html(http::verb::head, 200, html));
    EXPECT_FALSE(is_rewritable_html(http::verb::get, 200, capital));
    EXPECT_FALSE(is_rewritable_html(http::verb::get, 200, xhtml));
    EXPECT_FALSE(is_rewritable_html(http::verb::get, 200, http::fields{}));
}

TEST(InferRequestType, TakesTheFirstSourceThatApplies) {
    struct Case {
        const char* dest;
        const char* accept;
        const char* path;
        const char* type;
    };
    const Case cases[] = {
        {"empty", "text/html", "/", "xmlhttprequest"},
        {"frame", nullptr, "/", "frame"},
        {"Document", nullptr, "/", "Document"},
        {"style", nullptr, "/", "stylesheet"},
        {"iframe", nullptr, "/", "subdocument"},
        {"serviceworker", nullptr, "/", "other"},
        {"", nullptr, "/a.js", ""},
        {nullptr, "image/avif,image/webp,*/*", "/", "image"},
        {nullptr, "text/html,application/xhtml+xml,image/webp", "/", "document"},
        {nullptr, "application/json", "/", "xmlhttprequest"},
        {nullptr, "*/*", "/lib/App.JS", "script"},
        {nullptr, "*/*", "/docs.old/index", "other"},
        {nullptr, "*/*", "/", "other"},
        {nullptr, nullptr, "/f.woff2", "font"},
        {nullptr, nullptr, "", "other"},
        {"caf\xc3\xa9", "text/css", "/", "stylesheet"},  // a non-ASCII destination is not used
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dest ? c.dest : "-") + " " + (c.accept ? c.accept : "-") + " " + c.path);
        http::fields headers;
        if (c.dest) headers.set("sec-fetch-dest", c.dest);
        if (c.accept) headers.set("accept", c.accept);
        EXPECT_EQ(infer_request_type(headers, c.path), c.type);
    }
}

}  // namespace
}  // namespace pellora::adblock::proxy
