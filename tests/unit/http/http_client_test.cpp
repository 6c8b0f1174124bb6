#include "http/http_client.hpp"

#include "fake_backend.hpp"
#include "refusing_port.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <cstdlib>
#include <unistd.h>

namespace pellora::http {
namespace {

using namespace std::chrono_literals;
using fake::Fault;
using ::testing::HasSubstr;

class HttpClientTest : public ::testing::Test {
protected:
    std::shared_ptr<HttpClient> client(std::chrono::milliseconds total = 5s, std::chrono::milliseconds connect = 5s) {
        return HttpClient::create({total, connect, backend.ca_pem()}).value();
    }

    HttpResult send(HttpClient& http, HttpRequest request) { return runtime.block_on(http.send(std::move(request))); }

    HttpRequest login_request() {
        return {"POST",
                backend.base_url() + "/auth/v1/token?grant_type=password",
                {{"apikey", backend.api_key()}, {"Content-Type", "application/json"}},
                R"({"email":"ann@pellora.test","password":"pw 1234"})"};
    }

    runtime::Runtime runtime{2};
    fake::FakeBackend backend;
};

TEST_F(HttpClientTest, SendsMethodTargetHeadersInOrderAndBodyBytes) {
    backend.with_state([](auto& state) { return state.add_user("ann@pellora.test", "pw 1234"); });
    auto http = client();
    HttpRequest request = login_request();
    request.headers.insert(request.headers.begin() + 1, {"Authorization", "Bearer abc"});
    request.headers.push_back({"Prefer", "return=minimal"});
    auto result = send(*http, request);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->status, 200);
    EXPECT_FALSE(result->body_error);

    auto seen = backend.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/auth/v1/token?grant_type=password");
    EXPECT_EQ(seen[0].body, R"({"email":"ann@pellora.test","password":"pw 1234"})");
    std::vector<std::string> ours;
    for (const auto& [name, value] : seen[0].headers) {
        if (name == "apikey" || name == "Authorization" || name == "Content-Type" || name == "Prefer") ours.push_back(name);
    }
    EXPECT_THAT(ours, ::testing::ElementsAre("apikey", "Authorization", "Content-Type", "Prefer"));
    EXPECT_FALSE(seen[0].header("Expect"));
}

TEST_F(HttpClientTest, OffersHttp2OverTlsAndFallsBackToHttp11) {
    auto result = send(*client(), {"GET", backend.base_url() + "/auth/v1/user", {}, std::nullopt});
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->status, 401);
    EXPECT_THAT(backend.offered_protocols(), ::testing::ElementsAre("h2,http/1.1"));
}

TEST_F(HttpClientTest, PatchAndGetCarryTheirMethodAndNoFormContentType) {
    auto http = client();
    send(*http, {"PATCH", backend.base_url() + "/rest/v1/user_sessions?id=eq.x", {{"apikey", "k"}}, "{}"});
    send(*http, {"GET", backend.base_url() + "/auth/v1/user", {{"apikey", "k"}}, std::nullopt});
    auto seen = backend.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "PATCH");
    EXPECT_EQ(seen[0].body, "{}");
    EXPECT_FALSE(seen[0].header("Content-Type"));
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].body, "");
}

TEST_F(HttpClientTest, ProxyVariablesNeverRouteOurRequests) {
    // Nothing listens on port 9; were the variables obeyed, the request would fail.
    setenv("https_proxy", "http://127.0.0.1:9", 1);
    setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    setenv("all_proxy", "http://127.0.0.1:9", 1);
    auto http = client();
    auto result = send(*http, {"GET", backend.base_url() + "/auth/v1/user", {}, std::nullopt});
    unsetenv("https_proxy");
    unsetenv("HTTPS_PROXY");
    unsetenv("all_proxy");
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->status, 401);
}

TEST_F(HttpClientTest, FailureStatusIsAResponseWithItsBody) {
    backend.set_fault("POST /auth/v1/token", Fault{503, R"({"message":"down"})"});
    auto result = send(*client(), login_request());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 503);
    EXPECT_FALSE(result->is_success());
    EXPECT_EQ(result->text_or_empty(), R"({"message":"down"})");
}

TEST_F(HttpClientTest, StatusWithUnreadableBodyIsToldApartFromTransportFailure) {
    struct Case {
        const char* name;
        Fault::Body mode;
        int status;
    };
    const Case cases[] = {
        {"truncated success", Fault::Body::Truncate, 200},
        {"truncated failure", Fault::Body::Truncate, 400},
        {"stalled success", Fault::Body::Stall, 200},
    };
    auto http = client(1500ms, 1500ms);
    for (const auto& c : cases) {
        Fault fault{c.status, R"({"access_token":"abcdefghijklmnop","refresh_token":"qrstuvwxyz"})"};
        fault.body_mode = c.mode;
        backend.set_fault("POST /auth/v1/token", fault);
        auto result = send(*http, login_request());
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
        EXPECT_EQ(result->status, c.status) << c.name;
        ASSERT_TRUE(result->body_error) << c.name;
        EXPECT_THAT(*result->body_error, HasSubstr("error reading response body")) << c.name;
        EXPECT_EQ(result->text_or_empty(), "") << c.name;
        EXPECT_FALSE(result->text().has_value()) << c.name;
    }
}

TEST_F(HttpClientTest, TransportFailuresAreErrorsThatBecomeNetwork) {
    struct Case {
        const char* name;
        fake::Certificate certificate;
        HttpError::Kind kind;
    };
    const Case cases[] = {
        {"rogue CA", fake::Certificate::RogueAuthority, HttpError::Kind::Tls},
        {"wrong name", fake::Certificate::WrongName, HttpError::Kind::Tls},
    };
    auto http = client();
    for (const auto& c : cases) {
        backend.set_certificate(c.certificate);
        auto result = send(*http, login_request());
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().kind, c.kind) << c.name << ": " << result.error().message;
        AppError error = result.error().to_app_error();
        EXPECT_EQ(error.kind(), AppError::Kind::Network);
        EXPECT_THAT(error.message(), HasSubstr("Network error: error sending request for url (" + backend.base_url()));
    }
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(HttpClientTest, OnlyTheConstructorAddsTrustNeverTheEnvironment) {
    char path[] = "/tmp/pellora-test-ca-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, backend.ca_pem().data(), backend.ca_pem().size()), static_cast<ssize_t>(backend.ca_pem().size()));
    ::close(fd);
    for (const char* variable : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) setenv(variable, path, 1);
    auto http = HttpClient::create({5s, 5s, ""}).value();
    auto result = send(*http, login_request());
    for (const char* variable : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) unsetenv(variable);
    ::unlink(path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, HttpError::Kind::Tls);
}

TEST_F(HttpClientTest, RefusedConnectionIsAConnectError) {
    pellora::testing::RefusingPort refusing;
    auto result = send(*client(), {"GET", "https://127.0.0.1:" + std::to_string(refusing.port()) + "/", {}, std::nullopt});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, HttpError::Kind::Connect);
}

TEST_F(HttpClientTest, TotalTimeoutFiresWhileWaitingForTheStatus) {
    backend.set_fault("POST /auth/v1/token", Fault{std::nullopt, std::nullopt, 3s});
    auto result = send(*client(300ms, 5s), login_request());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, HttpError::Kind::Timeout);
    EXPECT_THAT(result.error().message, HasSubstr("timed out"));
}

TEST_F(HttpClientTest, ConnectTimeoutCoversAServerThatNeverSpeaksTls) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto port = silent.local_endpoint().port();
    // Accepted by the kernel's backlog, never answered: the TLS handshake waits forever.
    auto result = send(*client(10s, 300ms), {"GET", "https://127.0.0.1:" + std::to_string(port) + "/", {}, std::nullopt});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, HttpError::Kind::Timeout);
    EXPECT_THAT(result.error().message, ::testing::ContainsRegex("time(d out|out)"));
}

// The owner stops the client before its workers go: a request in flight ends there, with Shutdown,
// instead of completing later into an executor that no longer exists.
TEST_F(HttpClientTest, StopEndsARequestInFlightAndRefusesTheNext) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string url = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
    auto http = client(60s, 60s);
    auto pending = std::async(std::launch::async, [&] { return send(*http, {"GET", url, {}, std::nullopt}); });
    // Let the transfer reach curl, waiting for a TLS answer; one not yet submitted fails the same way.
    std::this_thread::sleep_for(200ms);
    http->stop();
    auto ended = pending.get();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().kind, HttpError::Kind::Shutdown);
    auto refused = send(*http, {"GET", url, {}, std::nullopt});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, HttpError::Kind::Shutdown);
    http->stop();
}

TEST_F(HttpClientTest, ConcurrentRequestsEachResumeOnTheCallersExecutor) {
    auto http = client();
    auto many = [](HttpClient& http, std::string url) -> runtime::Task<int> {
        int answered = 0;
        for (int i = 0; i < 20; ++i) {
            HttpRequest request{"GET", url, {}, std::nullopt};
            auto result = co_await http.send(std::move(request));
            if (result && result->status == 401) ++answered;
        }
        co_return answered;
    };
    std::vector<std::future<int>> runs;
    for (int i = 0; i < 4; ++i) {
        runs.push_back(std::async(std::launch::async, [&] {
            return runtime.block_on(many(*http, backend.base_url() + "/auth/v1/user"));
        }));
    }
    for (auto& run : runs) EXPECT_EQ(run.get(), 20);
    EXPECT_EQ(backend.requests().size(), 80u);

    auto on_worker = [](runtime::Runtime& rt, HttpClient& http, std::string url) -> runtime::Task<bool> {
        HttpRequest request{"GET", url, {}, std::nullopt};
        co_await http.send(std::move(request));
        co_return rt.on_worker_thread();
    };
    EXPECT_TRUE(runtime.block_on(on_worker(runtime, *http, backend.base_url() + "/auth/v1/user")));
}

TEST_F(HttpClientTest, DestroyingTheClientCompletesRequestsInFlight) {
    Fault stall{200, R"({"a":"bcdefghijk"})"};
    stall.body_mode = Fault::Body::Stall;
    backend.set_fault("POST /auth/v1/token", stall);
    auto http = client(60s, 5s);
    std::promise<HttpResult> done;
    auto request = [](HttpClient& http, HttpRequest r, std::promise<HttpResult>& out) -> runtime::Task<void> {
        out.set_value(co_await http.send(std::move(r)));
    };
    runtime.spawn_detached(request(*http, login_request(), done), "stalled request");
    while (backend.requests().empty()) std::this_thread::sleep_for(10ms);
    http.reset();
    auto outcome = done.get_future();
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
    auto result = outcome.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, HttpError::Kind::Shutdown);
}

}  // namespace
}  // namespace pellora::http
