#include <algorithm>
#include "proxy_fixture.hpp"

#include "adblock/proxy/blocked_response.hpp"
#include "adblock/proxy/body_codec.hpp"
#include "adblock/proxy/certificate_authority.hpp"
#include "adblock/proxy/page_injection.hpp"

#include <gmock/gmock.h>

namespace pellora::adblock::proxy::testing {

const auto* const private_lan = ::testing::AddGlobalTestEnvironment(new PrivateLan);

namespace {

using cert::testing::run;
using ::testing::HasSubstr;
using ::testing::Not;
using pellora::testing::eventually;

TEST_F(ProxyFixture, BlockedResourcesGetPlaceholdersAndNeverReachTheOrigin) {
    struct Case {
        const char* dest;
        int status;
        std::string body;
        const char* content_type;
    };
    const Case cases[] = {
        {"image", 200, std::string(reinterpret_cast<const char*>(kTransparentGif), 43), "image/gif"},
        {"script", 200, "", "application/javascript"},
        {"style", 200, "", "text/css"},
        {"font", 204, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dest);
        auto fetched = curl({"-H", std::string("Sec-Fetch-Dest: ") + c.dest}, origin_url("/ads/banner"));
        ASSERT_EQ(fetched.exit_code, 0) << fetched.error;
        EXPECT_EQ(status(fetched.head), c.status);
        EXPECT_EQ(fetched.body, c.body);
        EXPECT_EQ(header(fetched.head, "content-type"), c.content_type);
    }
    EXPECT_EQ(origin_.hits("/ads/banner"), 0);
    auto allowed = curl({}, origin_url("/fine"));
    EXPECT_EQ(allowed.body, "origin /fine");
    EXPECT_EQ(origin_.hits("/fine"), 1);
    // Each tunnel's CONNECT counts too: 5 CONNECTs, 5 requests inside.
    EXPECT_TRUE(eventually([&] {
        auto snapshot = runtime_.block_on(stats_->snapshot());
        return snapshot.requests_blocked == 4 && snapshot.requests_total == 10;
    }));
}

TEST_F(ProxyFixture, PagesGetTheHidingRulesUnderEveryEncodingWithACorrectLength) {
    for (const std::string encoding : {"gzip", "deflate", "br", ""}) {
        SCOPED_TRACE(encoding);
        const std::string path = encoding.empty() ? "/page" : "/page-" + encoding;
        auto fetched = curl({"-H", "Accept-Encoding: gzip, deflate, br"}, origin_url(path));
        ASSERT_EQ(fetched.exit_code, 0) << fetched.error;
        EXPECT_EQ(header(fetched.head, "content-encoding"), encoding);
        EXPECT_EQ(header(fetched.head, "content-length"), std::to_string(fetched.body.size()));
        EXPECT_EQ(header(fetched.head, "transfer-encoding"), "");
        auto page = decompress_body(fetched.body, encoding, 1 << 20);
        ASSERT_TRUE(page);
        EXPECT_THAT(*page, HasSubstr("<style id=\"pellora-cosmetic\">\n.ad { display: none !important; }\n</style>"));
        EXPECT_THAT(*page, HasSubstr("<script id=\"pellora-webrtc-shield\">"));
        EXPECT_EQ(origin_.hits(path), 1);
    }
    // HEAD answers carry no body to rewrite, whatever the content type says.
    auto head = curl({"-I"}, origin_url("/page-gzip"));
    EXPECT_EQ(status(head.head), 200);
    EXPECT_EQ(header(head.head, "content-length"), std::to_string(recompress_body(kPage, "gzip")->size()));
}

TEST_F(ProxyFixture, PagesWithoutCosmeticsAndOtherBodiesPassByteForByte) {
    reload_rules("/ads/banner\n");
    auto fetched = curl({"-H", "Accept-Encoding: gzip"}, origin_url("/page-gzip"));
    ASSERT_EQ(fetched.exit_code, 0) << fetched.error;
    EXPECT_EQ(fetched.body, *recompress_body(kPage, "gzip"));
    EXPECT_EQ(header(fetched.head, "content-length"), std::to_string(fetched.body.size()));
    auto large = curl({}, origin_url("/large"));
    EXPECT_EQ(large.body, std::string(3 * 1024 * 1024, 'z'));
}

// Large bodies are relayed by two loops; the connections on both sides serve on afterwards.
TEST_F(ProxyFixture, LargeBodiesPassWholeAndTheConnectionsAreReused) {
    const int connections_before = origin_.connections();
    const auto second = std::filesystem::temp_directory_path() / ("pellora-large-" + std::to_string(getpid()));
    auto fetched = curl({"-o", second.string(), origin_url("/bulk-8")}, origin_url("/large"));
    const std::string second_body = read_file(second);
    std::filesystem::remove(second);
    ASSERT_EQ(fetched.exit_code, 0) << fetched.error;
    EXPECT_TRUE(fetched.body == std::string(8 * 1024 * 1024, 'b'));
    EXPECT_TRUE(second_body == std::string(3 * 1024 * 1024, 'z'));
    EXPECT_EQ(origin_.connections() - connections_before, 1);
}

TEST_F(ProxyFixture, AnOriginWithAnUntrustedCertificateGetsBadGateway) {
    OriginCertificates strangers;
    TestOrigin untrusted(strangers);
    auto fetched = curl({}, "https://" + std::string(kOriginName) + ":" + std::to_string(untrusted.port()) + "/x");
    EXPECT_EQ(status(fetched.head), 502);
    EXPECT_EQ(fetched.body, "");
    EXPECT_EQ(untrusted.total_hits(), 0);
}

TEST_F(ProxyFixture, OurRootNeverVouchesForAnOriginEvenWhenTheBundleHoldsIt) {
    const cert::PemPair ours{read_file(manager_->ca_cert_path()), read_file(manager_->ca_key_path())};
    OriginCertificates signed_by_us(ours);
    TestOrigin impostor(signed_by_us);
    write_file(origin_ca_, certificates_.ca_pem + read_file(manager_->ca_cert_path()));
    auto bundled = config();
    auto second = AdblockProxy::bind(runtime_.executor(), bundled);
    ASSERT_TRUE(second) << second.error().message();
    proxy_->stop();
    proxy_ = *second;
    runtime_.spawn_detached(proxy_->serve(), "proxy");
    EXPECT_EQ(status(curl({}, "https://" + std::string(kOriginName) + ":" + std::to_string(impostor.port()) + "/x").head), 502);
    EXPECT_EQ(impostor.total_hits(), 0);
    EXPECT_EQ(curl({}, origin_url("/genuine")).body, "origin /genuine");
}

TEST_F(ProxyFixture, AnOriginThatClosesAKeptConnectionIsRetriedOnceAndOneThatNeverAnswersIsBadGateway) {
    auto both = curl({origin_url("/then-close"), "-o", "/dev/null"}, origin_url("/fine"));
    ASSERT_EQ(both.exit_code, 0) << both.error;
    EXPECT_EQ(both.body, "origin /then-close");
    EXPECT_EQ(status(both.head), 200);
    EXPECT_EQ(origin_.hits("/fine"), 1);
    EXPECT_EQ(status(curl({}, origin_url("/drop")).head), 502);
    // A body that ends with the connection ends the client's connection too, or the client waits forever.
    auto until_eof = curl({}, origin_url("/eof"));
    EXPECT_EQ(until_eof.exit_code, 0) << until_eof.error;
    EXPECT_EQ(until_eof.body, "until eof");
    EXPECT_EQ(origin_.hits("/drop"), 1);
}

TEST_F(ProxyFixture, LeavesVerifyAgainstTheRootAndIpTargetsGetAnIpSan) {
    struct Case {
        std::string host;
        const char* san;
    };
    const Case cases[] = {{kOriginName, "DNS:origin.test"}, {testing_support::kLanAddress, "IP Address:10.77.0.1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const std::string connect = c.host + ":" + std::to_string(origin_.port());
        runtime::ProgramSpec spec{.program = "openssl",
                                  .arguments = {"s_client", "-proxy", proxy_url().substr(7), "-connect", connect,
                                                "-servername", c.host, "-alpn", "h2,http/1.1"}};
        auto shown = runtime::run_program_blocking(std::move(spec));
        ASSERT_TRUE(shown);
        const std::string& out = shown->standard_output;
        EXPECT_THAT(out, HasSubstr("ALPN protocol: http/1.1"));
        const auto begin = out.find("-----BEGIN CERTIFICATE-----");
        const auto end = out.find("-----END CERTIFICATE-----");
        ASSERT_NE(begin, std::string::npos) << out << shown->standard_error;
        const auto leaf = data_.path() / ("leaf-" + c.host + ".pem");
        write_file(leaf, out.substr(begin, end + 26 - begin));
        auto verified = run("openssl", {"verify", "-purpose", "sslserver", "-CAfile",
                                        manager_->ca_cert_path().string(), leaf.string()});
        EXPECT_TRUE(verified.succeeded()) << verified.standard_output << verified.standard_error;
        auto text = run("openssl", {"x509", "-noout", "-subject", "-ext", "subjectAltName", "-in", leaf.string()});
        EXPECT_THAT(text.standard_output, HasSubstr(c.san));
        EXPECT_THAT(text.standard_output, HasSubstr("CN = " + c.host));
    }
}

TEST_F(ProxyFixture, TheLeafCacheHitsForAKnownHost) {
    EXPECT_EQ(curl({}, origin_url("/a")).exit_code, 0);
    EXPECT_EQ(curl({}, origin_url("/b")).exit_code, 0);
    const auto counters = proxy_->leaf_cache_counters();
    EXPECT_EQ(counters.issued, 1u);
    EXPECT_EQ(counters.hits, 1u);
}

TEST(CertificateAuthority, EvictsTheLeastRecentlyUsedHostBeyondAThousand) {
    TempDir data;
    auto manager = cert::CertManager::load_or_generate(data.path()).value();
    auto loaded = CertificateAuthority::load(manager.ca_cert_path(), manager.ca_key_path());
    ASSERT_TRUE(loaded);
    auto& authority = *loaded;
    ASSERT_TRUE(authority->server_context("h0.test"));
    for (int i = 1; i < 1000; ++i) ASSERT_TRUE(authority->server_context("h" + std::to_string(i) + ".test"));
    authority->server_context("h0.test");  // now the most recent; h1 is the oldest
    authority->server_context("h1000.test");
    EXPECT_EQ(authority->counters().evicted, 1u);
    authority->server_context("h0.test");
    EXPECT_EQ(authority->counters().issued, 1001u);
    authority->server_context("h1.test");
    EXPECT_EQ(authority->counters().issued, 1002u);
    EXPECT_EQ(authority->counters().hits, 2u);
    // Names that cannot be in a certificate get none.
    EXPECT_FALSE(authority->server_context(std::string(254, 'a')));
}

TEST(CertificateAuthority, NamesTheStepThatFailed) {
    TempDir data;
    auto manager = cert::CertManager::load_or_generate(data.path()).value();
    const auto cert = manager.ca_cert_path();
    const auto key = manager.ca_key_path();
    const auto other = data.path() / "other";
    auto stranger = cert::generate_root().value();
    struct Case {
        std::filesystem::path cert;
        std::filesystem::path key;
        std::string cert_text;
        std::string key_text;
        const char* message;
    };
    const Case cases[] = {
        {data.path() / "missing.pem", key, "", "", "Failed to read CA certificate PEM"},
        {cert, data.path() / "missing.pem", "", "", "Failed to read CA private key PEM"},
        {cert, other, "", "not a key", "Failed to parse CA private key"},
        {other, key, "not a certificate", "", "Failed to parse CA certificate params"},
        {cert, other, "", stranger.private_key, "Failed to create CA certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        if (!c.cert_text.empty()) write_file(other, c.cert_text);
        if (!c.key_text.empty()) write_file(other, c.key_text);
        auto loaded = CertificateAuthority::load(c.cert, c.key);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), c.message);
    }
}

TEST_F(ProxyFixture, WithoutTheRootInstalledTunnelsAreSplicedAndBlockedHostsRefused) {
    root_installed_->store(false);
    auto fetched = curl({"-H", "Accept-Encoding: gzip"}, origin_url("/page-gzip"), origin_ca_.string());
    ASSERT_EQ(fetched.exit_code, 0) << fetched.error;
    EXPECT_EQ(fetched.body, *recompress_body(kPage, "gzip"));  // the origin's own bytes, nothing injected
    // Our root does not vouch for a spliced tunnel: the origin's own certificate is what the client sees.
    EXPECT_NE(curl({}, origin_url("/page")).exit_code, 0);
    auto refused = curl({}, "https://blocked.test/", origin_ca_.string());
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_THAT(refused.head, HasSubstr("403"));
    EXPECT_EQ(proxy_->leaf_cache_counters().issued, 0u);
}

TEST_F(ProxyFixture, PlainHttpRequestsAreFilteredToo) {
    auto fetched = curl({"-H", "Sec-Fetch-Dest: image"}, "http://origin.test:1/ads/banner");
    EXPECT_EQ(status(fetched.head), 200);
    EXPECT_EQ(fetched.body.size(), 43u);
    auto unreachable = curl({}, "http://10.77.0.1:1/");
    EXPECT_EQ(status(unreachable.head), 502);
}

TEST_F(ProxyFixture, StopClosesTheListenerAndEnds) {
    EXPECT_EQ(proxy_->ended(), std::nullopt);
    auto taken = AdblockProxy::bind(runtime_.executor(), [&] {
        auto same = config();
        same.addr = proxy_->local_endpoint();
        return same;
    }());
    ASSERT_FALSE(taken);
    EXPECT_THAT(taken.error().message(), HasSubstr("MITM proxy error: Address already in use"));
    proxy_->stop();
    proxy_->stop();
    EXPECT_TRUE(eventually([&] { return proxy_->ended() == std::optional<std::string>(""); }));
    EXPECT_NE(curl({}, origin_url("/after")).exit_code, 0);
    EXPECT_EQ(origin_.hits("/after"), 0);
}

}  // namespace
}  // namespace pellora::adblock::proxy::testing

namespace pellora::adblock::proxy::testing {
namespace {

// A WebSocket client that goes through the proxy the way a browser does: CONNECT, TLS trusting our
// root, then the upgrade inside the tunnel.
std::vector<std::string> echo_through_proxy(unsigned short proxy_port, unsigned short origin_port,
                                            const std::string& root_pem, const std::vector<std::string>& messages) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), proxy_port});
    const std::string authority = std::string(kOriginName) + ":" + std::to_string(origin_port);
    asio::write(socket, asio::buffer("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
    asio::streambuf head;
    asio::read_until(socket, head, "\r\n\r\n");
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.add_certificate_authority(asio::buffer(root_pem));
    tls.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<asio::ip::tcp::socket&> stream(socket, tls);
    SSL_set_tlsext_host_name(stream.native_handle(), kOriginName);
    SSL_set1_host(stream.native_handle(), kOriginName);
    stream.handshake(asio::ssl::stream_base::client);
    beast::websocket::stream<asio::ssl::stream<asio::ip::tcp::socket&>&> ws(stream);
    ws.handshake(authority, "/ws");
    std::vector<std::string> echoed;
    for (const auto& message : messages) {
        ws.binary(message.find('\0') != std::string::npos);
        ws.write(asio::buffer(message));
        beast::flat_buffer reply;
        ws.read(reply);
        echoed.push_back(beast::buffers_to_string(reply.data()));
    }
    ws.close(beast::websocket::close_code::normal);
    return echoed;
}

TEST_F(ProxyFixture, WebSocketMessagesPassUnchanged) {
    const std::vector<std::string> messages = {"hello", std::string("bin\0ary", 7), std::string(100000, 'w')};
    EXPECT_EQ(echo_through_proxy(proxy_->local_endpoint().port(), origin_.port(),
                                 read_file(manager_->ca_cert_path()), messages),
              messages);
    EXPECT_EQ(origin_.hits("/ws"), 1);
}

}  // namespace
}  // namespace pellora::adblock::proxy::testing
