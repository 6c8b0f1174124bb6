#include "tunnel/platform.hpp"

#include "logging/log.hpp"
#include "private_namespaces.hpp"
#include "tunnel/tun_device.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace pellora::tunnel {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;
using testing_support::in_private_namespaces;

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string command_output(const char* command) {
    std::string out;
    if (FILE* f = ::popen(command, "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;) out.append(buf, n);
        ::pclose(f);
    }
    return out;
}

TEST(DefaultRoute, FirstLineDecidesGatewayOrDevice) {
    struct Case { const char* output; std::optional<std::string> gateway, device; };
    const Case cases[] = {
        {"default via 192.168.1.1 dev eth0 proto dhcp metric 100\n", "192.168.1.1", "eth0"},
        {"default via 10.0.0.1 dev wlan0\ndefault via 10.1.0.1 dev eth1\n", "10.0.0.1", "wlan0"},
        {"default dev ppp0 scope link\n", std::nullopt, "ppp0"},
        {"", std::nullopt, std::nullopt},
        {"default\n", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const DefaultRoute r = parse_default_route(c.output);
        EXPECT_EQ(r.gateway, c.gateway) << c.output;
        EXPECT_EQ(r.device, c.device) << c.output;
    }
}

TEST(DnsServers, OnlyAddressesSurviveAndFileFormIsExact) {
    logging::CaptureSink sink;
    const auto usable = usable_dns_servers({"10.0.0.1", "", "not-an-ip", "2606:4700::1111", "1.1.1.1; rm -rf /"});
    EXPECT_EQ(usable, (std::vector<std::string>{"10.0.0.1", "2606:4700::1111"}));
    EXPECT_EQ(sink.with_message("Ignoring invalid DNS server").size(), 3u);
    EXPECT_EQ(resolv_conf_content({"10.0.0.1", "10.0.0.2"}), "nameserver 10.0.0.1\nnameserver 10.0.0.2");
    EXPECT_EQ(resolv_conf_content({}), "");
}

// An uplink (one end of a veth pair; this kernel has no dummy links) whose default route is `default_route`.
std::string prepare_uplink(const char* default_route) {
    const std::string script = std::string(
        "ip link set lo up && ip link add uplink0 type veth peer name uplink1 && "
        "ip addr add 192.0.2.2/24 dev uplink0 && ip link set uplink1 up && ip link set uplink0 up && ip route add ") + default_route;
    return std::system(script.c_str()) == 0 ? "" : "could not prepare the uplink";
}

TEST(Routes, AddedAroundTheDefaultRouteAndRemovedAgain) {
    struct Case { const char* default_route; const char* relay_route; };
    const Case cases[] = {
        {"default via 192.0.2.1", "203.0.113.9 via 192.0.2.1 dev uplink0"},
        {"default dev uplink0", "203.0.113.9 dev uplink0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.default_route);
        EXPECT_TRUE(in_private_namespaces([&]() -> std::string {
            if (auto failed = prepare_uplink(c.default_route); !failed.empty()) return failed;
            auto device = create_tun_device(ip::make_address_v4("10.64.0.7"), 1420);
            if (!device) return device.error().message();
            runtime::Runtime rt(2);
            const NetworkConfigurator net;
            const auto relay = ip::make_address_v4("203.0.113.9");
            if (!rt.block_on(net.set_routes(relay))) return "set_routes failed";
            const std::string routes = command_output("ip -4 route show");
            for (const char* expected : {c.relay_route, "0.0.0.0/1 dev pellora0", "128.0.0.0/1 dev pellora0"}) {
                if (routes.find(expected) == std::string::npos) return "missing route: " + std::string(expected) + "\n" + routes;
            }
            rt.block_on(net.restore_routes(relay));
            const std::string after = command_output("ip -4 route show");
            if (after.find("pellora0") != std::string::npos || after.find("203.0.113.9") != std::string::npos) {
                return "routes left behind:\n" + after;
            }
            return "";
        }));
    }
}

TEST(Routes, MissingIpFailsBeforeAnyRoute) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        ::setenv("PATH", "/nonexistent", 1);
        runtime::Runtime rt(2);
        const auto result = rt.block_on(NetworkConfigurator{}.set_routes(ip::make_address_v4("203.0.113.9")));
        if (result) return "set_routes succeeded without ip";
        if (result.error().message() != "Program not found: ip") return "text: " + result.error().message();
        return "";
    }));
}

// Stub programs first on PATH record their arguments; resolvectl exits with `resolvectl_status`.
std::string install_stubs(const fs::path& dir, int resolvectl_status) {
    fs::create_directories(dir);
    for (const auto& [name, status] : {std::pair{"resolvectl", resolvectl_status}, std::pair{"systemctl", 0}}) {
        std::ofstream stub(dir / name);
        stub << "#!/bin/sh\necho \"$@\" >> " << (dir / (std::string(name) + ".log")).string() << "\nexit " << status
             << "\n";
        stub.close();
        fs::permissions(dir / name, fs::perms::owner_all);
    }
    const std::string path = dir.string() + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    return "";
}

TEST(Dns, ResolvectlCarriesTheServersAndLeavesResolvConfAlone) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        const fs::path dir = fs::temp_directory_path() / ("pellora-dns-" + std::to_string(::getpid()));
        install_stubs(dir / "bin", 0);
        std::ofstream(dir / "resolv.conf") << "nameserver 192.0.2.53\n";
        runtime::Runtime rt(2);
        const NetworkConfigurator net({dir / "resolv.conf", dir / "state" / "resolv.conf.saved"});
        const bool ok = static_cast<bool>(rt.block_on(net.set_dns({"10.0.0.1", "bogus", "10.0.0.2"})));
        const std::string args = slurp(dir / "bin" / "resolvectl.log");
        const std::string conf = slurp(dir / "resolv.conf");
        rt.block_on(net.restore_dns());
        const std::string systemctl = slurp(dir / "bin" / "systemctl.log");
        fs::remove_all(dir);
        if (!ok) return "set_dns failed";
        if (args != "dns pellora0 10.0.0.1 10.0.0.2\n") return "resolvectl args: " + args;
        if (conf != "nameserver 192.0.2.53\n") return "resolv.conf changed: " + conf;
        if (systemctl != "restart systemd-resolved\n") return "systemctl args: " + systemctl;
        return "";
    }));
}

TEST(Dns, FallbackRewritesResolvConfAndDisconnectOrNextStartPutsItBack) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        const fs::path dir = fs::temp_directory_path() / ("pellora-dns-" + std::to_string(::getpid()));
        install_stubs(dir / "bin", 1);
        const std::string original = "# managed elsewhere\nnameserver 192.0.2.53\n";
        std::ofstream(dir / "resolv.conf") << original;
        runtime::Runtime rt(2);
        const NetworkConfigurator::Paths paths{dir / "resolv.conf", dir / "state" / "resolv.conf.saved"};
        const NetworkConfigurator net(paths);
        logging::CaptureSink sink;

        std::string failure;
        if (!rt.block_on(net.set_dns({"10.0.0.1", "10.0.0.2"}))) failure = "set_dns failed";
        if (slurp(paths.resolv_conf) != "nameserver 10.0.0.1\nnameserver 10.0.0.2") failure = "fallback content";
        const auto logged = sink.with_message("DNS servers configured");
        if (logged.size() != 1 || logged[0].field("dns") != "10.0.0.1,10.0.0.2") failure = "log line";
        // A second connect keeps the true original, not our own content.
        rt.block_on(net.set_dns({"10.0.0.3"}));
        rt.block_on(net.restore_dns());
        if (slurp(paths.resolv_conf) != original) failure = "not restored on disconnect";
        if (fs::exists(paths.resolv_conf_backup)) failure = "backup left behind";

        // A crash while connected: the next start finds the copy and puts it back.
        rt.block_on(net.set_dns({"10.0.0.1"}));
        NetworkConfigurator(paths).restore_leftover_resolv_conf();
        if (slurp(paths.resolv_conf) != original) failure = "not restored after a crash";
        fs::remove_all(dir);
        return failure;
    }));
}

TEST(Dns, EmptyListRunsNothing) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        const fs::path dir = fs::temp_directory_path() / ("pellora-dns-" + std::to_string(::getpid()));
        install_stubs(dir / "bin", 1);
        runtime::Runtime rt(2);
        const NetworkConfigurator net({dir / "resolv.conf", dir / "state" / "saved"});
        const bool ok = static_cast<bool>(rt.block_on(net.set_dns({})));
        const bool ran = fs::exists(dir / "bin" / "resolvectl.log") || fs::exists(dir / "resolv.conf");
        fs::remove_all(dir);
        return ok && !ran ? "" : "an empty list touched something";
    }));
}

}  // namespace
}  // namespace pellora::tunnel
