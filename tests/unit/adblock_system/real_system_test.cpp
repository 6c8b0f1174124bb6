// The ad blocker's system changes against the real programs: iptables and ip6tables in private
// network namespaces, gsettings in a private session bus of an unprivileged user with a
// temporary home. Needs root, as CI has; nothing here touches the host's firewall or settings.
#include "adblock/adblock_service.hpp"
#include "adblock/crash_guard/crash_guard.hpp"
#include "adblock/crash_guard/guardian.hpp"
#include "adblock/quic/quic_blocker.hpp"
#include "adblock/sysproxy/system_proxy.hpp"
#include "desktop/desktop_user_runner.hpp"
#include "logging/log.hpp"
#include "private_namespaces.hpp"
#include "tunnel/socket_mark.hpp"
#include "tunnel/transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fmt/format.h>

namespace pellora::adblock {
namespace {

using testing_support::in_private_namespaces;

constexpr uid_t kNobody = 65534;

std::string run(const std::string& program, std::vector<std::string> arguments) {
    auto outcome = SystemCommands::local_programs().run(program, std::move(arguments));
    if (!outcome) return "<" + outcome.error().message() + ">";
    return outcome->standard_output;
}

std::string bring_up_loopback() {
    auto outcome = SystemCommands::local_programs().run("ip", {"link", "set", "lo", "up"});
    return outcome && outcome->succeeded() ? "" : "ip link set lo up failed";
}

// errno of one datagram to 127.0.0.1:port (or ::1), 0 when it was sent.
int send_udp(int family, std::uint16_t port, std::optional<std::uint32_t> mark = std::nullopt) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (mark) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &*mark, sizeof(*mark));
    sockaddr_storage to{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        v6->sin6_addr = in6addr_loopback;
        length = sizeof(sockaddr_in6);
    }
    const char byte = 'q';
    const int error = ::sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), length) < 0 ? errno : 0;
    ::close(fd);
    return error;
}

bool rule_present(const char* program) {
    return run(program, {"-S", "OUTPUT"}).find(quic::kRuleComment) != std::string::npos;
}

TEST(RealFirewall, QuicRuleDropsUdp443ButLetsTheTunnelThrough) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        if (auto failed = bring_up_loopback(); !failed.empty()) return failed;
        // The relay's port is 443 here: the tunnel's datagrams must still arrive.
        const int relay = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(443);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(relay, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) return "bind 443 failed";

        quic::QuicBlocker blocker(SystemCommands::local_programs());
        if (auto enabled = blocker.enable(); !enabled) return "enable: " + enabled.error().message();
        if (!rule_present("iptables") || !rule_present("ip6tables")) return "rules missing after enable";
        if (send_udp(AF_INET, 443) != EPERM) return "IPv4 UDP 443 was not refused";
        if (send_udp(AF_INET6, 443) != EPERM) return "IPv6 UDP 443 was not refused";
        if (send_udp(AF_INET, 444) != 0) return "UDP 444 was refused";
        if (send_udp(AF_INET, 443, tunnel::kTunnelSocketMark) != 0) return "a marked datagram was refused";

        auto transport = tunnel::DirectTransport::connect_to({boost::asio::ip::make_address("127.0.0.1"), 443});
        if (!transport) return "transport: " + transport.error().message();
        const std::uint8_t datagram[] = {1, 2, 3, 4};
        std::error_code error;
        transport->send(datagram, error);
        if (error) return "the tunnel's datagram was refused: " + error.message();
        pollfd ready{relay, POLLIN, 0};
        if (::poll(&ready, 1, 5000) != 1) return "the tunnel's datagram never arrived";
        ::close(relay);

        blocker.disable();
        if (rule_present("iptables") || rule_present("ip6tables")) return "rules left after disable";
        if (send_udp(AF_INET, 443) != 0) return "UDP 443 still refused after disable";
        return "";
    }));
}

TEST(RealFirewall, StaleRuleIsRemovedAtStartAndTheNextStartFindsNothing) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        const auto commands = SystemCommands::local_programs();
        (void)commands.run("iptables", quic::rule_arguments("-A"));
        (void)commands.run("ip6tables", quic::rule_arguments("-A"));
        if (!rule_present("iptables")) return "could not plant the rule";
        const boost::asio::ip::tcp::endpoint proxy(boost::asio::ip::make_address("127.0.0.1"), 9898);
        logging::CaptureSink logs;
        crash_guard::cleanup_stale_proxy(commands, proxy);
        if (rule_present("iptables") || rule_present("ip6tables")) return "stale rules survived the clean-up";
        crash_guard::cleanup_stale_proxy(commands, proxy);
        if (logs.with_message("Found stale QUIC iptables rule from previous crash \u2014 removing").size() != 1) {
            return "expected exactly one repair";
        }
        return "";
    }));
}

// A session bus of its own for the unprivileged user, with dconf writing into the temporary home.
class PrivateDesktop {
public:
    PrivateDesktop() {
        char pattern[] = "/tmp/pellora-desktop-XXXXXX";
        home_ = ::mkdtemp(pattern);
        (void)!::chown(home_.c_str(), kNobody, kNobody);
        user_.uid = kNobody;
        user_.gid = kNobody;
        user_.groups = {kNobody};
        user_.name = "nobody";
        user_.home = home_.string();
        user_.runtime_dir = home_.string();
        user_.bus_address = "unix:path=" + (home_ / "bus").string();
        auto spec = desktop::desktop_user_program(
            user_, "dbus-daemon", {"--session", "--address=" + user_.bus_address, "--fork", "--print-pid"});
        auto started = runtime::run_program_blocking(std::move(spec));
        if (started && started->succeeded()) bus_pid_ = std::atoi(started->standard_output.c_str());
    }
    ~PrivateDesktop() {
        if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
        // The bus removes its socket as it goes; a file vanishing under us is no failure.
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }

    bool up() const { return bus_pid_ > 0; }
    const desktop::DesktopUser& user() const { return user_; }
    SystemCommands commands() const {
        auto commands = SystemCommands::local_programs();
        commands.gsettings = [user = user_](std::vector<std::string> arguments) {
            return desktop::run_as_desktop_user(user, "gsettings", std::move(arguments));
        };
        return commands;
    }
    std::string get(const std::string& schema, const std::string& key) const {
        auto outcome = commands().gsettings({"get", schema, key});
        if (!outcome || !outcome->succeeded()) return "<failed>";
        std::string value = outcome->standard_output;
        if (!value.empty() && value.back() == '\n') value.pop_back();
        return value;
    }
    std::string proxy_settings() const {
        return fmt::format("{} {}:{} {}:{}", get("org.gnome.system.proxy", "mode"),
                           get("org.gnome.system.proxy.http", "host"), get("org.gnome.system.proxy.http", "port"),
                           get("org.gnome.system.proxy.https", "host"), get("org.gnome.system.proxy.https", "port"));
    }

private:
    std::filesystem::path home_;
    desktop::DesktopUser user_;
    pid_t bus_pid_ = -1;
};

TEST(RealDesktopSettings, SwitchAndStaleCleanupAsTheDesktopUser) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        if (auto failed = bring_up_loopback(); !failed.empty()) return failed;
        PrivateDesktop desktop;
        if (!desktop.up()) return "no private session bus";
        if (desktop.get("org.gnome.system.proxy", "mode") != "'none'") return "fresh home not at mode 'none'";
        {
            sysproxy::SystemProxy proxy("127.0.0.1", 9898, desktop.commands());
            proxy.enable();
            if (desktop.proxy_settings() != "'manual' '127.0.0.1':9898 '127.0.0.1':9898") {
                return "after enable: " + desktop.proxy_settings();
            }
            proxy.disable();
            if (desktop.proxy_settings() != "'none' '127.0.0.1':9898 '127.0.0.1':9898") {
                return "after disable: " + desktop.proxy_settings();
            }
            proxy.enable();
        }
        if (desktop.get("org.gnome.system.proxy", "mode") != "'none'") return "destruction left the proxy on";

        // Left on by a killed run: kept while something listens on the port, reset once nothing does.
        (void)desktop.commands().gsettings({"set", "org.gnome.system.proxy", "mode", "'manual'"});
        const boost::asio::ip::tcp::endpoint addr(boost::asio::ip::make_address("127.0.0.1"), 9898);
        {
            boost::asio::io_context io;
            boost::asio::ip::tcp::acceptor listener(io, addr);
            crash_guard::cleanup_stale_proxy(desktop.commands(), addr);
            if (desktop.get("org.gnome.system.proxy", "mode") != "'manual'") return "reset although a proxy listens";
        }
        crash_guard::cleanup_stale_proxy(desktop.commands(), addr);
        if (desktop.get("org.gnome.system.proxy", "mode") != "'none'") return "stale proxy setting survived";
        return "";
    }));
}

class ListeningProxy final : public ProxyHandle {
public:
    explicit ListeningProxy(const boost::asio::ip::tcp::endpoint& addr) : acceptor_(io_, addr) {}
    runtime::Task<void> serve() override {
        for (;;) {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
    }
    void stop() override {}

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
};

class NoRoot final : public RootCertificate {
public:
    std::filesystem::path ca_cert_path() const override { return "/nonexistent/rootCA.pem"; }
    Result<std::string> install_root_ca() const override { return AppError::other("not here"); }
    bool root_installed() const override { return false; }
};

// The main process with the ad blocker on, killed with SIGKILL: the guardian undoes both changes.
[[noreturn]] void run_main_and_die(const PrivateDesktop& desktop, const std::filesystem::path& data, int ready) {
    std::vector<runtime::ProgramSpec> undo = {
        desktop::desktop_user_program(desktop.user(), "gsettings", {"set", "org.gnome.system.proxy", "mode", "'none'"})};
    for (const char* firewall : {"iptables", "ip6tables"}) {
        runtime::ProgramSpec spec;
        spec.program = firewall;
        spec.arguments = quic::rule_arguments("-D");
        undo.push_back(std::move(spec));
    }
    std::string error;
    std::shared_ptr<crash_guard::CrashGuardian> guardian = crash_guard::CrashGuardian::start(undo, error);
    runtime::Runtime workers(2);
    AdblockDependencies deps;
    deps.load_root = [](const std::filesystem::path&) -> Result<std::shared_ptr<RootCertificate>> {
        return std::make_shared<NoRoot>();
    };
    deps.bind_proxy = [](const runtime::Executor&, proxy::ProxyConfig config) -> Result<std::shared_ptr<ProxyHandle>> {
        return std::make_shared<ListeningProxy>(config.addr);
    };
    deps.fetchers = [](std::chrono::seconds) -> Result<std::unique_ptr<lists::ListFetcher>> {
        return AppError::other("offline");
    };
    deps.system = desktop.commands();
    deps.guardian = guardian;
    auto service = AdblockService::create(workers.executor(), data, std::move(deps));
    const bool started = service && workers.block_on(service->start()).has_value();
    const pid_t guardian_pid = guardian ? guardian->pid() : -1;
    const pid_t report = started ? guardian_pid : -1;
    (void)!::write(ready, &report, sizeof(report));
    ::raise(SIGKILL);
    ::_exit(1);
}

TEST(RealCrashGuardian, KillNineWithTheAdBlockerOnLeavesNoProxySettingAndNoRule) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        if (auto failed = bring_up_loopback(); !failed.empty()) return failed;
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return "cannot adopt the guardian";
        PrivateDesktop desktop;
        if (!desktop.up()) return "no private session bus";
        char pattern[] = "/tmp/pellora-guardian-data-XXXXXX";
        const std::filesystem::path data = ::mkdtemp(pattern);
        int ready[2];
        if (::pipe(ready) != 0) return "pipe failed";
        const pid_t main_process = ::fork();
        if (main_process == 0) run_main_and_die(desktop, data, ready[1]);
        ::close(ready[1]);
        pid_t guardian = -1;
        const bool reported = ::read(ready[0], &guardian, sizeof(guardian)) == static_cast<ssize_t>(sizeof(guardian));
        int status = 0;
        ::waitpid(main_process, &status, 0);
        if (!reported || guardian <= 0) return "the ad blocker did not start in the main process";
        if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) return "the main process was not killed";
        ::waitpid(guardian, &status, 0);
        std::filesystem::remove_all(data);

        if (desktop.get("org.gnome.system.proxy", "mode") != "'none'") return "the desktop proxy was left on";
        if (rule_present("iptables") || rule_present("ip6tables")) return "the QUIC rule was left";
        logging::CaptureSink logs;
        crash_guard::cleanup_stale_proxy(desktop.commands(), {boost::asio::ip::make_address("127.0.0.1"), 9898});
        for (const auto& record : logs.records()) {
            if (record.level == logging::Level::Warn) return "the next start repaired: " + record.message;
        }
        return "";
    }));
}

}  // namespace
}  // namespace pellora::adblock
