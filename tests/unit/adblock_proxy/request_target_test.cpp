#include "adblock/proxy/request_target.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace pellora::adblock::proxy {
namespace {

// An empty `key` means the target is refused (400).
struct TargetCase {
    std::string_view target;
    std::string_view key;
    std::string_view origin_form;
};

TEST(RequestTarget, AbsoluteFormToTheProxy) {
    constexpr TargetCase cases[] = {
        {"http://Example.COM/a?b=c", "http://example.com:80", "/a?b=c"},
        {"https://example.com", "https://example.com:443", "/"},
        {"http://example.com?q", "http://example.com:80", "/?q"},
        {"http://example.com:8080/x", "http://example.com:8080", "/x"},
        {"https://[::1]:8443/", "https://::1:8443", "/"},
        {"http://127.0.0.1/%41", "http://127.0.0.1:80", "/%41"},
        {"http://example.com:C080/a", "", ""},  // not a port: the rest would be sent as the path
        {"http://example.com:0/", "", ""},
        {"http://example.com:65536/", "", ""},
        {"ftp://example.com/", "", ""},
        {"/relative", "", ""},
        {"http://exa mple.com/", "", ""},
        {"http://user@example.com%2f/", "", ""},
        {"http://[fe80::1%25eth0]/", "", ""},  // a zone id
    };
    for (const auto& c : cases) {
        const auto parsed = parse_request_target(c.target, std::nullopt);
        ASSERT_EQ(parsed.has_value(), !c.key.empty()) << c.target;
        if (!parsed) continue;
        EXPECT_EQ(parsed->origin.key(), c.key) << c.target;
        EXPECT_EQ(parsed->origin_form, c.origin_form) << c.target;
        EXPECT_EQ(parsed->url, c.target);
    }
}

TEST(RequestTarget, OriginFormInsideATunnel) {
    const auto tunnel = parse_connect_target("example.com:8443");
    ASSERT_TRUE(tunnel);
    const auto inner = parse_request_target("/p?q", tunnel);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->origin.key(), "https://example.com:8443");
    EXPECT_EQ(inner->url, "https://example.com:8443/p?q");
    // An absolute target inside a tunnel could name another origin than the certificate's.
    EXPECT_FALSE(parse_request_target("https://other.test/", tunnel));
}

TEST(RequestTarget, ConnectAuthority) {
    constexpr TargetCase cases[] = {
        {"example.com:443", "https://example.com:443", ""},
        {"[2001:db8::1]:443", "https://2001:db8::1:443", ""},
        {"10.0.0.1:8443", "https://10.0.0.1:8443", ""},
        {"example.com", "", ""},
        {"example.com:", "https://example.com:443", ""},  // an empty port is the default one
        {"[::1]", "", ""},
        {"exa/mple.com:443", "", ""},
        {":443", "", ""},
        {"[fe80::1%eth0]:443", "", ""},  // zone ids, whatever follows the '%'
        {"[::%uuuuu1?]:443", "", ""},
    };
    for (const auto& c : cases) {
        const auto origin = parse_connect_target(c.target);
        ASSERT_EQ(origin.has_value(), !c.key.empty()) << c.target;
        if (origin) {
            EXPECT_EQ(origin->key(), c.key) << c.target;
        }
    }
}

}  // namespace
}  // namespace pellora::adblock::proxy
