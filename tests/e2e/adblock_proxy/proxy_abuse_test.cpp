// The proxy as a local program and a web page would try it: targets on this machine, a flood of
// idle connections, CONNECTs in one write, uploads of any size, other accounts.
#include "proxy_fixture.hpp"

#include <gmock/gmock.h>

#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

namespace pellora::adblock::proxy::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A plain HTTP service on every address of the namespace, counting who reached it.
class LocalService {
public:
    LocalService() {
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.bind({asio::ip::address_v4::any(), 0});
        acceptor_.listen();
        thread_ = std::thread([this] {
            for (;;) {
                boost::system::error_code error;
                asio::ip::tcp::socket socket(io_);
                acceptor_.accept(socket, error);
                if (error) return;
                ++reached_;
                asio::streambuf head;
                asio::read_until(socket, head, "\r\n\r\n", error);
                asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"
                                                                  "Connection: close\r\n\r\nlocal")), error);
            }
        });
    }
    ~LocalService() {
        // A blocking accept wakes up on shutdown, not on close.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    int reached() const { return reached_; }
    // The service takes one connection at a time: a spliced one may still wait in its backlog.
    int reached_within(int expected, std::chrono::seconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (reached_ < expected && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return reached_;
    }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_};
    std::thread thread_;
    std::atomic<int> reached_{0};
};

// What the proxy answers to `text` written at once: read until it closes, or until a tunnel's
// "200 Connection established" head, or 10 s of silence.
std::string raw_exchange(unsigned short proxy_port, const std::string& text) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), proxy_port});
    asio::write(socket, asio::buffer(text));
    timeval limit{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string answer;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(socket.native_handle(), chunk, sizeof(chunk), 0)) > 0;) {
        answer.append(chunk, static_cast<std::size_t>(n));
        if (answer.starts_with("HTTP/1.1 200") && answer.find("\r\n\r\n") != std::string::npos) break;
    }
    return answer;
}

class ProxyAbuse : public ProxyFixture {
protected:
    void TearDown() override {
        PrivateLan::set_hosts("");
        ProxyFixture::TearDown();
    }
    unsigned short proxy_port() const { return proxy_->local_endpoint().port(); }
    // A normal client's request, as a browser's would be; true when answered by the origin.
    bool normal_request_served(const std::string& path) {
        // Spliced, the client sees the origin's own certificate.
        const std::string ca = root_installed_->load() ? "" : origin_ca_.string();
        return curl({}, origin_url(path), ca).body == "origin " + path;
    }
    LocalService local_;
};

TEST_F(ProxyAbuse, TargetsOnThisMachineAreRefusedInBothFormsAndModesAndTheLanIsServed) {
    PrivateLan::set_hosts("127.0.0.1 loopback-name.test\n");
    const std::string port = std::to_string(local_.port());
    struct Case {
        std::string host;
        bool literal;  // an address as such: refused before any tunnel opens
        bool refused;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", true, true},          {"localhost", false, true},     {"0.0.0.0", true, true},
        {"127.1", false, true},             {"2130706433", false, true},    {"[::1]", true, true},
        {"[::ffff:127.0.0.1]", true, true}, {"loopback-name.test", false, true},
        {testing_support::kLanAddress, true, false},
    };
    for (const bool intercept : {true, false}) {
        root_installed_->store(intercept);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.host + (intercept ? " intercepting" : " splicing"));
            auto plain = curl({}, "http://" + c.host + ":" + port + "/");
            EXPECT_EQ(status(plain.head), c.refused ? 403 : 200) << plain.head << plain.error;
            if (c.refused) EXPECT_THAT(plain.body, HasSubstr("does not connect to this machine's own addresses"));
            const std::string connect = "CONNECT " + c.host + ":" + port + " HTTP/1.1\r\nHost: " + c.host + ":" + port +
                                        "\r\n\r\n";
            const std::string answer = raw_exchange(proxy_port(), connect);
            if (!c.refused) {
                EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 Connection established"));
            } else if (!intercept || c.literal) {
                EXPECT_THAT(answer, StartsWith("HTTP/1.1 403 Forbidden")) << answer;
            } else {
                // A name in an intercepted tunnel is refused where it is connected to: inside.
                auto inside = curl({"-k"}, "https://" + c.host + ":" + port + "/");
                EXPECT_EQ(status(inside.head), 403) << inside.head << inside.error;
            }
        }
    }
    // Twice in absolute form, once spliced (an intercepted tunnel only connects for a request).
    EXPECT_EQ(local_.reached_within(3, std::chrono::seconds(5)), 3);
}

TEST_F(ProxyAbuse, ANameThatRebindsToLoopbackIsRefusedWhereItIsConnectedTo) {
    const std::string url = "http://rebind.test:" + std::to_string(local_.port()) + "/";
    PrivateLan::set_hosts(std::string(testing_support::kLanAddress) + " rebind.test\n");
    EXPECT_EQ(curl({}, url).body, "local");
    PrivateLan::set_hosts("127.0.0.1 rebind.test\n");
    EXPECT_EQ(status(curl({}, url).head), 403);
    PrivateLan::set_hosts("127.0.0.1 rebind.test\n" + std::string(testing_support::kLanAddress) + " rebind.test\n");
    EXPECT_EQ(curl({}, url).body, "local") << "the LAN address of a name is still served";
    EXPECT_EQ(local_.reached(), 2);
}

TEST_F(ProxyAbuse, ConnectsToTheProxyItselfInOneWriteTakeOneConnectionAndOneRefusal) {
    root_installed_->store(false);
    std::string flood;
    const std::string self = "127.0.0.1:" + std::to_string(proxy_port());
    for (int i = 0; i < 2000; ++i) flood += "CONNECT " + self + " HTTP/1.1\r\nHost: " + self + "\r\n\r\n";
    std::string answer;
    std::thread attacker([&] { answer = raw_exchange(proxy_port(), flood); });
    int served = 0;
    for (int i = 0; i < 20; ++i) served += normal_request_served("/during-" + std::to_string(i));
    attacker.join();
    std::cout << "2,000 CONNECTs to the proxy in one write (" << flood.size() << " bytes): " << served
              << " of 20 normal requests served meanwhile\n";
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 403 Forbidden"));
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "one answer, then the connection ends";
    EXPECT_EQ(served, 20);
    EXPECT_TRUE(pellora::testing::eventually([&] { return proxy_->live_connections() == 0; }));
}

TEST_F(ProxyAbuse, TenThousandIdleConnectionsOfOneClientLockNoBrowserOut) {
    constexpr int kIdle = 10000;
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> idle;
    idle.reserve(kIdle);
    std::atomic<bool> opened{false};
    std::thread attacker([&] {
        for (int i = 0; i < kIdle; ++i) {
            asio::ip::tcp::socket socket(io);
            boost::system::error_code error;
            socket.connect({asio::ip::make_address("127.0.0.1"), proxy_port()}, error);
            // Half a head, never finished: the slow kind of idle.
            if (!error && i % 2 == 0) asio::write(socket, asio::buffer(std::string_view("GET http://x/ HTTP/1.1\r\n")), error);
            idle.push_back(std::move(socket));
        }
        opened = true;
    });
    int during = 0;
    int attempts_during = 0;
    while (!opened && attempts_during < 40) during += normal_request_served("/during-" + std::to_string(attempts_during++));
    attacker.join();
    int after = 0;
    for (int i = 0; i < 40; ++i) after += normal_request_served("/after-" + std::to_string(i));
    std::cout << kIdle << " idle connections held: " << during << " of " << attempts_during
              << " normal requests served while they opened, " << after << " of 40 once all were open; "
              << proxy_->live_connections() << " live in the proxy\n";
    EXPECT_EQ(during, attempts_during);
    EXPECT_EQ(after, 40);
}

std::string sha256_hex_of_file(const std::filesystem::path& file) {
    Sha256 digest;
    std::ifstream in(file, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
        digest.add(chunk.data(), static_cast<std::size_t>(in.gcount()));
    return digest.hex();
}

TEST_F(ProxyAbuse, UploadsOf200MiBPassByteForByteWithALengthAndChunked) {
    constexpr std::size_t kSize = 200u << 20;
    const auto file = data_.path() / "upload.bin";
    {  // pseudo-random: no repetition could make a wrong relay look right
        std::ofstream out(file, std::ios::binary);
        std::vector<std::uint32_t> block(1 << 18);
        std::uint32_t state = 2463534242u;
        for (std::size_t written = 0; written < kSize; written += block.size() * 4) {
            for (auto& word : block) word = state = state * 1664525u + 1013904223u;
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 4));
        }
    }
    const std::string expected = sha256_hex_of_file(file) + " " + std::to_string(kSize);
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with a length");
        std::vector<std::string> arguments = {"--max-time", "120", "-H", "Expect:", "--data-binary", "@" + file.string()};
        if (chunked) arguments.insert(arguments.end(), {"-H", "Transfer-Encoding: chunked"});
        auto uploaded = curl(arguments, origin_url("/upload"));
        EXPECT_EQ(status(uploaded.head), 200) << uploaded.head << uploaded.error;
        EXPECT_EQ(uploaded.body, expected);
    }
    EXPECT_EQ(origin_.hits("/upload"), 2);
}

long rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

// 64 uploads that each declare 60 MiB, send 4 MiB and then hold: buffered, they would take 256 MiB.
TEST_F(ProxyAbuse, SixtyFourSlowUploadsHeldAtOnceKeepTheMemoryFlat) {
    constexpr int kUploads = 64;
    constexpr std::size_t kSent = 4u << 20;
    const std::string root = read_file(manager_->ca_cert_path());
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.add_certificate_authority(asio::buffer(root));
    tls.set_verify_mode(asio::ssl::verify_peer);
    const long before = rss_kib();
    std::vector<std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>>> uploads;
    const std::string authority = std::string(kOriginName) + ":" + std::to_string(origin_.port());
    const std::string block(1 << 20, 'u');
    for (int i = 0; i < kUploads; ++i) {
        auto stream = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(io, tls);
        auto& socket = stream->next_layer();
        socket.connect({asio::ip::make_address("127.0.0.1"), proxy_port()});
        asio::write(socket, asio::buffer("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
        asio::streambuf head;
        asio::read_until(socket, head, "\r\n\r\n");
        SSL_set_tlsext_host_name(stream->native_handle(), kOriginName);
        stream->handshake(asio::ssl::stream_base::client);
        asio::write(*stream, asio::buffer("POST /upload HTTP/1.1\r\nHost: " + authority +
                                          "\r\nContent-Length: " + std::to_string(60u << 20) + "\r\n\r\n"));
        for (std::size_t sent = 0; sent < kSent; sent += block.size()) asio::write(*stream, asio::buffer(block));
        uploads.push_back(std::move(stream));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let what was sent settle at the origin
    const long held = rss_kib();
    std::cout << kUploads << " uploads of 60 MiB held after " << (kSent >> 20) << " MiB each: RSS " << before
              << " KiB before, " << held << " KiB held (test process: proxy, origin and clients)\n";
    EXPECT_LT(held - before, 128 * 1024) << "the uploads' bodies were buffered";
    EXPECT_TRUE(normal_request_served("/beside-the-uploads"));
}

TEST_F(ProxyAbuse, AnotherLocalAccountIsRefusedAndTheDesktopUserServed) {
    proxy_->stop();
    auto for_nobody = config();
    for_nobody.desktop_uid = 65534;
    proxy_ = AdblockProxy::bind(runtime_.executor(), for_nobody).value();
    runtime_.spawn_detached(proxy_->serve(), "proxy");
    const auto as_account = [&](uid_t uid) {
        runtime::ProgramSpec spec{.program = "curl",
                                  .arguments = {"-sS", "--max-time", "20", "--noproxy", "", "--proxy", proxy_url(), "-k",
                                                "-D", "-", "-o", "/dev/null", origin_url("/as-" + std::to_string(uid))}};
        spec.clear_environment = true;
        spec.environment = {{"PATH", "/usr/bin:/bin"}};
        spec.credentials = runtime::Credentials{uid, uid, {uid}};
        auto result = runtime::run_program_blocking(std::move(spec));
        return result ? status(result->standard_output) : -1;
    };
    EXPECT_EQ(as_account(65534), 200) << "the desktop user";
    EXPECT_EQ(as_account(0), 200) << "root";
    EXPECT_EQ(as_account(65533), 403) << "another account";
    EXPECT_EQ(origin_.hits("/as-65533"), 0);
    EXPECT_EQ(origin_.hits("/as-65534"), 1);
}

}  // namespace
}  // namespace pellora::adblock::proxy::testing
