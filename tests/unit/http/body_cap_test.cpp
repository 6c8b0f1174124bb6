#include "http/http_client.hpp"

#include "runtime/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace pellora::http {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr std::size_t mib = 1024 * 1024;

// A plain-HTTP loopback server that answers one request with `body_bytes` of 'x', announced by
// Content-Length or sent chunked, and counts what it managed to write before the client hung up.
class HugeBodyServer {
public:
    HugeBodyServer(std::size_t body_bytes, bool chunked) : body_bytes_(body_bytes), chunked_(chunked) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~HugeBodyServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/json/"; }
    std::size_t bytes_sent() const { return sent_.load(); }

private:
    void serve() {
        const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return;
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
        head += chunked_ ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(body_bytes_) + "\r\n\r\n";
        if (!write_all(peer, head)) return close_peer(peer);
        const std::string piece(64 * 1024, 'x');
        const std::string framed = chunked_ ? "10000\r\n" + piece + "\r\n" : piece;
        for (std::size_t left = body_bytes_; left >= piece.size(); left -= piece.size()) {
            if (!write_all(peer, framed)) return close_peer(peer);
            sent_ += piece.size();
        }
        if (chunked_) write_all(peer, "0\r\n\r\n");
        close_peer(peer);
    }

    static bool write_all(int peer, const std::string& text) {
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::send(peer, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    static void close_peer(int peer) { ::close(peer); }

    std::size_t body_bytes_;
    bool chunked_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> sent_{0};
    std::thread thread_;
};

TEST(HttpBodyCap, AnAnswerPastTheCapIsAbortedEarlyWithAClearError) {
    struct Case {
        const char* name;
        std::size_t body_bytes;
        bool chunked;
        std::size_t cap;
        bool accepted;
    };
    const Case cases[] = {
        {"600 MiB announced by length", 600 * mib, false, default_max_body_bytes, false},
        {"600 MiB chunked, no length", 600 * mib, true, default_max_body_bytes, false},
        {"1 MiB and one piece past the default cap", mib + 64 * 1024, true, default_max_body_bytes, false},
        {"exactly the default cap", mib, true, default_max_body_bytes, true},
        {"a request that needs more raises its cap", 3 * mib, false, 4 * mib, true},
    };
    runtime::Runtime runtime{2};
    auto http = HttpClient::create({10s, 5s, {}}).value();
    for (const auto& c : cases) {
        HugeBodyServer server(c.body_bytes, c.chunked);
        HttpRequest request{"GET", server.url(), {}, std::nullopt};
        request.max_body_bytes = c.cap;
        auto result = runtime.block_on(http->send(std::move(request)));
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
        EXPECT_EQ(result->status, 200) << c.name;
        if (c.accepted) {
            EXPECT_FALSE(result->body_error) << c.name << ": " << result->body_error.value_or("");
            EXPECT_EQ(result->body.size(), c.body_bytes) << c.name;
            continue;
        }
        ASSERT_TRUE(result->body_error) << c.name;
        EXPECT_THAT(*result->body_error, HasSubstr("Response too large")) << c.name;
        EXPECT_TRUE(result->body.empty()) << c.name;
        // The transfer stopped near the cap, not after the whole answer was read and thrown away.
        EXPECT_LT(server.bytes_sent(), 64 * mib) << c.name;
    }
}

TEST(HttpBodyCap, MessagesQuoteOnlyTheStartOfABody) {
    struct Case {
        std::string body;
        std::string expected;
    };
    const std::string long_ascii(10'000, 'a');
    // "é" is two bytes; the cut must not split it.
    const std::string accented = std::string(message_body_bytes - 1, 'a') + "\xC3\xA9" + "tail";
    const Case cases[] = {
        {R"({"message":"down"})", R"({"message":"down"})"},
        {std::string(message_body_bytes, 'b'), std::string(message_body_bytes, 'b')},
        {long_ascii, std::string(message_body_bytes, 'a') + "..."},
        {accented, std::string(message_body_bytes - 1, 'a') + "..."},
    };
    for (const auto& c : cases) {
        HttpResponse response;
        response.status = 500;
        response.body = c.body;
        EXPECT_EQ(response.text_or_empty(), c.expected);
        const auto whole = response.text();
        ASSERT_TRUE(whole.has_value());
        EXPECT_EQ(*whole, c.body) << "the whole body stays readable";
    }
}

}  // namespace
}  // namespace pellora::http
