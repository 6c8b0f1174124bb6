// Our proxy beside mitmdump and a direct connection, same origin, same clients, same run.
#include "adblock/cert/cert_manager.hpp"
#include "adblock/proxy/adblock_proxy.hpp"
#include "test_origin.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace pellora;
using namespace pellora::adblock::proxy::testing;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr int kConnections = 8;
constexpr int kRequests = 200;

// A "Vm…:" line of /proc/PID/status, in KiB (0 for this process).
long status_kib(pid_t pid, std::string_view field) {
    std::ifstream status("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return 0;
}

long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }
long peak_rss_kib(pid_t pid) { return status_kib(pid, "VmHWM"); }

// User and system CPU time of a process, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Starts the peak (VmHWM) over from the current RSS.
void reset_peak_rss(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// A TLS stream to the origin, through a proxy's CONNECT when `proxy_port` is set.
std::unique_ptr<TlsStream> open_stream(asio::io_context& io, asio::ssl::context& tls, unsigned short proxy_port,
                                       unsigned short origin_port) {
    auto stream = std::make_unique<TlsStream>(io, tls);
    auto& socket = stream->next_layer();
    socket.connect(proxy_port ? asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), proxy_port}
                              : asio::ip::tcp::endpoint{asio::ip::make_address(testing_support::kLanAddress), origin_port});
    socket.set_option(asio::ip::tcp::no_delay(true));
    if (proxy_port) {
        const std::string authority = std::string(kOriginName) + ":" + std::to_string(origin_port);
        asio::write(socket, asio::buffer("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
        std::string head;
        char c;
        while (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") {
            asio::read(socket, asio::buffer(&c, 1));
            head += c;
        }
    }
    SSL_set_tlsext_host_name(stream->native_handle(), kOriginName);
    stream->handshake(asio::ssl::stream_base::client);
    return stream;
}

struct Figures {
    double requests_per_second = 0;
    double p50_ms = 0;
    double p99_ms = 0;
};

Figures keep_alive_run(unsigned short proxy_port, unsigned short origin_port) {
    std::vector<std::vector<double>> latencies(kConnections);
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kConnections; ++c) {
        clients.emplace_back([&, c] {
            asio::io_context io;
            asio::ssl::context tls(asio::ssl::context::tls_client);
            tls.set_verify_mode(asio::ssl::verify_none);  // the peers present different roots; trust is not measured
            auto stream = open_stream(io, tls, proxy_port, origin_port);
            beast::flat_buffer buffer;
            for (int i = 0; i < kRequests; ++i) {
                http::request<http::empty_body> request{http::verb::get, "/fine", 11};
                request.set(http::field::host, kOriginName);
                const auto sent = Clock::now();
                http::write(*stream, request);
                http::response<http::string_body> response;
                http::read(*stream, buffer, response);
                latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            }
        });
    }
    for (auto& client : clients) client.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (const auto& one : latencies) all.insert(all.end(), one.begin(), one.end());
    std::sort(all.begin(), all.end());
    return {all.size() / seconds, all[all.size() / 2], all[all.size() * 99 / 100]};
}

// MiB/s of one download of `mib` MiB; the body is counted, not kept, so the client costs little.
double download_mib_per_second(unsigned short proxy_port, unsigned short origin_port, int mib) {
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_verify_mode(asio::ssl::verify_none);
    auto stream = open_stream(io, tls, proxy_port, origin_port);
    http::request<http::empty_body> request{http::verb::get, "/bulk-" + std::to_string(mib), 11};
    request.set(http::field::host, kOriginName);
    const auto start = Clock::now();
    http::write(*stream, request);
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    std::vector<char> chunk(256 * 1024);
    std::size_t received = 0;
    while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        boost::system::error_code error;
        http::read(*stream, buffer, parser, error);
        if (error && error != http::error::need_buffer) throw boost::system::system_error(error);
        received += chunk.size() - parser.get().body().size;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (received != static_cast<std::size_t>(mib) * 1024 * 1024) throw std::runtime_error("short download");
    return received / (1024.0 * 1024.0) / seconds;
}

pid_t start_mitmdump(unsigned short port, const std::string& confdir) {
    std::vector<std::string> args = {"mitmdump", "-q", "--listen-host", "127.0.0.1", "--listen-port",
                                     std::to_string(port), "--set", "confdir=" + confdir, "--ssl-insecure"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "mitmdump", nullptr, nullptr, argv.data(), environ) != 0) return 0;
    for (int i = 0; i < 300; ++i) {  // up to 30 s for Python to start
        asio::io_context io;
        asio::ip::tcp::socket probe(io);
        boost::system::error_code error;
        probe.connect({asio::ip::make_address("127.0.0.1"), port}, error);
        if (!error) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return 0;
}

unsigned short free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

void print(const char* name, const Figures& f) {
    fmt::print("{:<10} {:>10.0f} req/s   p50 {:>7.3f} ms   p99 {:>7.3f} ms\n", name, f.requests_per_second, f.p50_ms,
               f.p99_ms);
}


// Our proxy in a process of its own, so its RSS is its own: prints its port, serves until stdin closes.
int serve_proxy(const std::filesystem::path& dir) {
    auto manager = adblock::cert::CertManager::load_or_generate(dir).value();
    runtime::Runtime runtime;
    adblock::proxy::ProxyConfig config;
    config.ca_cert_path = manager.ca_cert_path();
    config.ca_key_path = manager.ca_key_path();
    config.addr = {asio::ip::make_address("127.0.0.1"), 0};
    config.engine = std::make_shared<adblock::engine::AdblockEngine>(dir / "lists");
    config.stats = std::make_shared<adblock::stats::AdblockStats>();
    config.root_installed = [] { return true; };
    config.upstream_ca_file = dir / "origin-ca.pem";
    auto proxy = adblock::proxy::AdblockProxy::bind(runtime.executor(), config).value();
    runtime.spawn_detached(proxy->serve(), "proxy");
    fmt::print("{}\n", proxy->local_endpoint().port());
    std::fflush(stdout);
    char ignored;
    while (read(0, &ignored, 1) > 0) {
    }
    proxy->stop();
    return 0;
}

struct ProxyProcess {
    pid_t pid = 0;
    int control = -1;  // closing it ends the proxy
    unsigned short port = 0;
};

ProxyProcess start_proxy_process(const std::filesystem::path& dir) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string flag = "--serve-proxy";
    std::string where = dir.string();
    char* argv[] = {self.data(), flag.data(), where.data(), nullptr};
    ProxyProcess process;
    if (posix_spawn(&process.pid, self.c_str(), &actions, nullptr, argv, environ) != 0)
        throw std::runtime_error("cannot start the proxy process");
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    process.control = to_child[1];
    std::string line;
    char c;
    while (read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
    close(from_child[0]);
    process.port = static_cast<unsigned short>(std::stoi(line));
    return process;
}

void stop_proxy_process(const ProxyProcess& process) {
    close(process.control);
    waitpid(process.pid, nullptr, 0);
}

// Best of three, each way, interleaved: the machine is shared, so the least disturbed run counts.
void download_run(int mib, unsigned short ours, const ProxyProcess& proxy, unsigned short origin_port) {
    double direct = 0;
    double proxied = 0;
    double proxy_cpu = 0;
    const long before = rss_kib(proxy.pid);
    reset_peak_rss(proxy.pid);
    for (int i = 0; i < 3; ++i) {
        direct = std::max(direct, download_mib_per_second(0, origin_port, mib));
        const double cpu_before = cpu_seconds(proxy.pid);
        proxied = std::max(proxied, download_mib_per_second(ours, origin_port, mib));
        proxy_cpu += cpu_seconds(proxy.pid) - cpu_before;
    }
    fmt::print("{:>3} MiB download: direct {:.0f} MiB/s, pellora {:.0f} MiB/s ({:.2f}x), proxy CPU {:.1f} ms/MiB; "
               "proxy RSS {} KiB before, peak {} KiB during, {} KiB after\n",
               mib, direct, proxied, proxied / direct, proxy_cpu * 1000 / (3.0 * mib), before,
               peak_rss_kib(proxy.pid), rss_kib(proxy.pid));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--serve-proxy") return serve_proxy(argv[2]);
    char pattern[] = "/tmp/pellora-proxy-bench-XXXXXX";
    const std::filesystem::path dir = mkdtemp(pattern);
    // The origin on a LAN address of private namespaces: the proxy never connects to loopback.
    std::ofstream(dir / "hosts") << "127.0.0.1 localhost\n" << testing_support::kLanAddress << " " << kOriginName << "\n";
    if (const auto failed = testing_support::enter_private_lan((dir / "hosts").string()); !failed.empty()) {
        fmt::print(stderr, "proxy_bench: {}\n", failed);
        return 1;
    }
    OriginCertificates certificates;
    TestOrigin origin(certificates);
    adblock::cert::CertManager::load_or_generate(dir).value();
    std::ofstream(dir / "origin-ca.pem") << certificates.ca_pem;
    std::filesystem::create_directories(dir / "lists");
    const ProxyProcess proxy = start_proxy_process(dir);
    const unsigned short ours = proxy.port;

    const unsigned short mitm_port = free_port();
    const pid_t mitm = start_mitmdump(mitm_port, (dir / "mitm").string());
    fmt::print("{} connections x {} keep-alive HTTPS requests\n", kConnections, kRequests);
    const Figures direct = keep_alive_run(0, origin.port());
    const long rss_before = rss_kib(proxy.pid);
    const Figures pellora = keep_alive_run(ours, origin.port());
    print("direct", direct);
    print("pellora", pellora);
    Figures mitmdump;
    long mitm_before = 0;
    if (mitm != 0) {
        mitm_before = rss_kib(mitm);
        mitmdump = keep_alive_run(mitm_port, origin.port());
        print("mitmdump", mitmdump);
        fmt::print("mitmdump RSS {} KiB after the requests (was {})\n", rss_kib(mitm), mitm_before);
        kill(mitm, SIGTERM);
        waitpid(mitm, nullptr, 0);
        fmt::print("pellora / mitmdump req/s: {:.1f}x\n", pellora.requests_per_second / mitmdump.requests_per_second);
    } else {
        fmt::print("mitmdump did not start: no ratio against it\n");
    }
    fmt::print("pellora / direct req/s: {:.2f}x   added p50 {:.3f} ms, p99 {:.3f} ms\n",
               pellora.requests_per_second / direct.requests_per_second, pellora.p50_ms - direct.p50_ms,
               pellora.p99_ms - direct.p99_ms);
    fmt::print("pellora proxy process RSS {} KiB after the requests (was {})\n", rss_kib(proxy.pid), rss_before);

    download_mib_per_second(0, origin.port(), 8);  // warm-up
    download_run(50, ours, proxy, origin.port());
    download_run(200, ours, proxy, origin.port());
    stop_proxy_process(proxy);
    std::filesystem::remove_all(dir);
    return 0;
}
